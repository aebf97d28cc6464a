// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_MEMFD_H
#define OSAL_MEMFD_H

#include <cstddef>
#include <string>

#include "osal/export.h"

namespace osal {

// Every function here keeps no state, takes no lock and may run on any thread;
// failures log under the tag "Memoryfd". A descriptor passed in is never closed.

// Creates a sealable memfd region of `size` bytes named `name` (not
// close-on-exec). Returns its descriptor, owned by the caller, or -1 with an
// error line (nothing left open).
OSAL_EXPORT int MemfdCreateRegion(std::string name, size_t size);

// Seals the region against future writes (F_SEAL_FUTURE_WRITE) when `prot`,
// the protection its users will get, lacks PROT_WRITE: new write access is
// refused from then on, in every process (write, and shared writable
// mappings, also by mprotect of a mapping made after the seal).
// What the seal leaves open:
// - mappings made before it keep their access, and a shared read-only one
//   may still be made writable with mprotect; its writes reach the region;
// - any holder of the descriptor may still shrink or grow the region with
//   ftruncate: shrinking drops the contents cut off (zeros if it grows
//   again), and readers' mappings past the new end fault (SIGBUS).
// This call adds that one seal only. A caller that hands the region to a
// process it does not trust adds the others itself, before handing it over:
//   fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
// and creates every mapping it keeps writable before this call.
// 0 when sealed, or when `prot` has PROT_WRITE and no seal is needed (one
// debug line); -1 otherwise (silently for prot <= 0, else with one or two
// error lines).
OSAL_EXPORT int MemfdSetProtRegion(int fd, int prot);

// True when `fd` is a descriptor above 0 that can carry seals; false with an
// error line otherwise.
OSAL_EXPORT bool MemfdIsValid(int fd);

// The region's size in bytes, or -1 with an error line, also for a region of
// 2^31 bytes or more, whose size an int cannot hold.
OSAL_EXPORT int MemfdGetRegionSize(int fd);

}  // namespace osal

#endif  // OSAL_MEMFD_H
