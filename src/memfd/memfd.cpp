// SPDX-License-Identifier: Apache-2.0
#include "osal/memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "log/log.h"

namespace osal {
namespace {

constexpr const char *kTag = "Memoryfd";

// Kernel values, spelled out so that a C library lacking the newer names
// still builds; checked against its headers where it has them.
constexpr unsigned int kMfdAllowSealing = 0x2;
constexpr int kGetSeals = 1034;
constexpr int kAddSeals = 1033;
constexpr int kSealFutureWrite = 0x10;

#ifndef SYS_memfd_create
#error "memfd regions need the memfd_create system call number (SYS_memfd_create)"
#endif
#if defined(__aarch64__)
static_assert(SYS_memfd_create == 279, "memfd_create on 64-bit Arm");
#endif
#ifdef MFD_ALLOW_SEALING
static_assert(MFD_ALLOW_SEALING == kMfdAllowSealing, "MFD_ALLOW_SEALING");
#endif
#ifdef F_GET_SEALS
static_assert(F_GET_SEALS == kGetSeals && F_ADD_SEALS == kAddSeals, "seal commands");
#endif
#ifdef F_SEAL_FUTURE_WRITE
static_assert(F_SEAL_FUTURE_WRITE == kSealFutureWrite, "F_SEAL_FUTURE_WRITE");
#endif
static_assert(PROT_WRITE == 0x2, "PROT_WRITE");

// The region test: a descriptor above 0 of a file that can carry seals.
bool IsRegion(int fd)
{
    return fd > 0 && fcntl(fd, kGetSeals) != -1;
}

}  // namespace

// The public signature takes the name by value.
// cppcheck-suppress passedByValue
int MemfdCreateRegion(std::string name, size_t size)  // NOLINT(performance-unnecessary-value-param)
{
    if (size == 0 || name.empty()) {
        OSAL_LOGE(kTag, "Is memfd name: %s  empty or size: %zd less than zero?", name.c_str(), size);
        return -1;
    }
    // Issued through syscall() so that a C library without a memfd_create
    // wrapper works too; the only flag allows sealing (no close-on-exec).
    const int fd = static_cast<int>(syscall(SYS_memfd_create, name.c_str(), kMfdAllowSealing));
    if (fd == -1) {
        const int err = errno;
        OSAL_LOGE(kTag, "%s(%s, %zd) failed: %d.", "MemfdCreateRegion", name.c_str(), size, err);
        return -1;
    }
    // A size beyond off_t's range turns negative here, which ftruncate refuses.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int err = errno;
        OSAL_LOGE(kTag, "ftruncate(%s, %zd) failed for memfd creation: %d.", name.c_str(), size, err);
        (void)close(fd);  // the descriptor is unused; nothing to report
        return -1;
    }
    return fd;
}

int MemfdSetProtRegion(int fd, int prot)
{
    if (prot <= 0) {
        return -1;
    }
    if (!IsRegion(fd)) {
        OSAL_LOGE(kTag, "Invalid memfd: %d", fd);
        return -1;
    }
    if ((prot & PROT_WRITE) != 0) {
        OSAL_LOGD(kTag, "Only proceed if the fd needs to be write-protected.");
        return 0;
    }
    if (fcntl(fd, kAddSeals, kSealFutureWrite) == 0) {
        return 0;
    }
    const int err = errno;
    OSAL_LOGE(kTag, "%s(%d, %d): F_SEAL_FUTURE_WRITE seal failed: %d.", "MemfdSetProtRegion", fd,
              prot, err);
    if (err == EINVAL) {
        OSAL_LOGE(kTag, "The kernel does not support this function.");
    }
    return -1;
}

bool MemfdIsValid(int fd)
{
    if (!IsRegion(fd)) {
        OSAL_LOGE(kTag, "Invalid memfd: %d", fd);
        return false;
    }
    return true;
}

int MemfdGetRegionSize(int fd)
{
    if (!IsRegion(fd)) {
        OSAL_LOGE(kTag, "Invalid memfd: %d", fd);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        OSAL_LOGE(kTag, "%s(%d): fstat failed: %d.", "MemfdGetRegionSize", fd, err);
        return -1;
    }
    // A size the int result cannot hold is refused rather than truncated.
    if (st.st_size > INT_MAX) {
        OSAL_LOGE(kTag, "%s(%d): size %lld is too large for an int.", "MemfdGetRegionSize", fd,
                  static_cast<long long>(st.st_size));
        return -1;
    }
    return static_cast<int>(st.st_size);
}

}  // namespace osal
