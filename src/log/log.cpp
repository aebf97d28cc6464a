// SPDX-License-Identifier: Apache-2.0
#include "log/log.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

// Bounds of the format section, defined by the linker.
extern "C" const char __start_osal_log_fmt[] __attribute__((visibility("hidden")));

namespace osal::internal {
namespace {

// Derives the two numbers a log call passes along with its format: the image's build identifier
// and the format's byte offset in its section. For the identifier, ReadBuildId hands this struct
// to dl_iterate_phdr, whose callback picks the loaded object containing the address and scans that
// object's notes. LogBuildId caches the result, while LogFmtOffset is plain address arithmetic on
// the same section start.
struct BuildIdSearch {
    uintptr_t address;  // an address inside this library's image
    unsigned int buildId;
    bool found;
};

// Bytes 12 34 56 78 (hex) give 0x78563412 on any host byte order; missing bytes count as zero.
unsigned int FirstWordLittleEndian(const unsigned char *bytes, size_t size)
{
    unsigned int word = 0;
    for (size_t i = 0; i < 4 && i < size; i++) {
        word |= static_cast<unsigned int>(bytes[i]) << (8 * i);
    }
    return word;
}

bool FindBuildIdInNotes(const unsigned char *notes, size_t size, unsigned int *buildId)
{
    size_t pos = 0;
    while (pos + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + pos, sizeof(header));
        pos += sizeof(header);
        // Name and descriptor are each padded to 4 bytes in the note, so a length of 5 takes up 8.
        size_t nameSize = (header.n_namesz + 3u) & ~size_t{3};
        size_t descSize = (header.n_descsz + 3u) & ~size_t{3};
        // Compared by subtraction, as pos never exceeds size here; the second test runs only once
        // the name is known to fit.
        if (nameSize > size - pos || descSize > size - pos - nameSize) {
            return false;
        }
        const char *name = reinterpret_cast<const char *>(notes + pos);
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(name, "GNU", 4) == 0) {
            *buildId = FirstWordLittleEndian(notes + pos + nameSize, header.n_descsz);
            return true;
        }
        pos += nameSize + descSize;
    }
    return false;
}

int VisitObject(struct dl_phdr_info *info, size_t, void *data)
{
    auto *search = static_cast<BuildIdSearch *>(data);
    bool ours = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && search->address >= start &&
            search->address < start + ph.p_memsz) {
            ours = true;
            break;
        }
    }
    if (!ours) {
        // Zero makes dl_iterate_phdr go on to the next object.
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_NOTE &&
            FindBuildIdInNotes(reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr),
                               ph.p_memsz, &search->buildId)) {
            search->found = true;
            break;
        }
    }
    return 1;  // this library's image was found: stop
}

unsigned int ReadBuildId()
{
    BuildIdSearch search{reinterpret_cast<uintptr_t>(__start_osal_log_fmt), 0, false};
    (void)dl_iterate_phdr(VisitObject, &search);  // 0 stays the identifier without a note
    return search.buildId;
}

}  // namespace

unsigned int LogBuildId()
{
    // Initialised once, even when several threads log first at the same moment; later calls only
    // read it.
    static const unsigned int buildId = ReadBuildId();
    return buildId;
}

unsigned int LogFmtOffset(const char *fmt)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(fmt) -
                                     reinterpret_cast<uintptr_t>(__start_osal_log_fmt));
}

}  // namespace osal::internal
