// SPDX-License-Identifier: Apache-2.0
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "demo.h"
#include "osal/memfd.h"

// A region written through a shared mapping, then sealed for readers: from
// then on nobody gets new write access, while the mapping made before keeps it.
void DemoMemfd()
{
    const size_t size = 4096;
    const int fd = osal::MemfdCreateRegion("demo-region", size);
    if (fd < 0) {
        std::printf("  the region could not be created\n");
        return;
    }
    std::printf("  region fd %d, valid %s, size %d bytes\n", fd,
                osal::MemfdIsValid(fd) ? "yes" : "no", osal::MemfdGetRegionSize(fd));

    // This mapping has to exist before the PROT_READ call below: the same mmap made afterwards is
    // the one shown as refused.
    void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        std::printf("  mmap failed: %s\n", std::strerror(errno));
        close(fd);
        return;
    }
    auto *text = static_cast<char *>(addr);
    std::strcpy(text, "written before the seal");

    // Keeping write access seals nothing (the log says so at debug level).
    std::printf("  keeping write access seals nothing:\n"
                "  expect the library's D line \"Only proceed if the fd needs to be write-protected.\"\n");
    // Goes before the PROT_READ call, while the region is still writable, to show that this
    // request leaves it so.
    std::printf("  MemfdSetProtRegion(fd, PROT_READ | PROT_WRITE) = %d\n",
                osal::MemfdSetProtRegion(fd, PROT_READ | PROT_WRITE));
    std::printf("  MemfdSetProtRegion(fd, PROT_READ) = %d\n", osal::MemfdSetProtRegion(fd, PROT_READ));
    if (write(fd, "x", 1) < 0) {
        std::printf("  write(fd) after the seal: refused (%s)\n", std::strerror(errno));
    } else {
        std::printf("  write(fd) after the seal: accepted?\n");
    }
    void *writable = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // mmap reports failure as MAP_FAILED, not null, and only a mapping that was made may be
    // unmapped.
    if (writable == MAP_FAILED) {
        std::printf("  new writable mapping: refused (%s)\n", std::strerror(errno));
    } else {
        std::printf("  new writable mapping: accepted?\n");
        munmap(writable, size);
    }
    // Goes through the old mapping. The new text has 22 characters against 23 before, so its
    // terminator lands on the old final letter and nothing of the first text shows.
    std::strcpy(text, "written after the seal");
    // Shares the region's pages with addr, so it sees the text just written there.
    void *reader = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (reader != MAP_FAILED) {
        std::printf("  a new read-only mapping reads \"%s\"\n", static_cast<const char *>(reader));
        munmap(reader, size);
    }
    // Closing the descriptor does not unmap the region, so both must be released.
    munmap(addr, size);
    close(fd);
}
