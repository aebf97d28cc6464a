#ifndef OSAL_MEMFD_H
#define OSAL_MEMFD_H

#include <cstddef>
#include <string>

#include "osal/export.h"

namespace osal {

// Creates a sealable memfd region of `size` bytes named `name`. Returns its
// descriptor, owned by the caller, or -1 with an error line (nothing left open).
OSAL_EXPORT int MemfdCreateRegion(std::string name, size_t size);

// Seals the region against future writes when `prot` lacks PROT_WRITE.
// 0 when sealed or no seal is needed; -1 otherwise (silently for prot <= 0).
OSAL_EXPORT int MemfdSetProtRegion(int fd, int prot);

// True when `fd` is a descriptor above 0 that can carry seals; false with an
// error line otherwise.
OSAL_EXPORT bool MemfdIsValid(int fd);

// The region's size in bytes, or -1 with an error line.
OSAL_EXPORT int MemfdGetRegionSize(int fd);

}  // namespace osal

#endif  // OSAL_MEMFD_H
