// SPDX-License-Identifier: Apache-2.0
// The format table: a logged line's build identifier and format offset lead
// back, through libosal.so's own file, to the format it was logged with.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "osal/thread.h"

namespace {

using osaltest::LogCapture;

struct Section {
    std::string name;
    const Elf64_Shdr *header;
};

// Reads the whole file into memory once. Pointers returned by Find and At point into mBytes, so
// they hold only while the image lives, and Valid must be true before Find reads any header.
class LibraryImage {
public:
    explicit LibraryImage(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        mBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool Valid() const
    {
        // The size test comes first, so the magic and class bytes are read only when a full header
        // is there. A file that could not be opened leaves mBytes empty and fails here.
        return mBytes.size() > sizeof(Elf64_Ehdr) && std::memcmp(mBytes.data(), ELFMAG, SELFMAG) == 0 &&
               mBytes[EI_CLASS] == ELFCLASS64;
    }

    const Elf64_Shdr *Find(const std::string &name) const
    {
        const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(mBytes.data());
        const auto *sh = reinterpret_cast<const Elf64_Shdr *>(mBytes.data() + eh->e_shoff);
        const char *names = mBytes.data() + sh[eh->e_shstrndx].sh_offset;
        for (int i = 0; i < eh->e_shnum; i++) {
            // sh_name is an offset into the section-name string table, which is itself the section
            // with index e_shstrndx.
            if (name == names + sh[i].sh_name) {
                return &sh[i];
            }
        }
        return nullptr;
    }

    const char *At(const Elf64_Shdr *section, size_t offset) const
    {
        // Uses sh_offset, the position in the file, rather than the load address, because mBytes
        // holds the file and not a mapped image.
        return mBytes.data() + section->sh_offset + offset;
    }

private:
    std::vector<char> mBytes;
};

std::string LibraryPath()
{
    Dl_info info{};
    // dladdr names the object file that contains the given address, so a function of the library
    // leads to the file it was loaded from.
    EXPECT_NE(dladdr(reinterpret_cast<void *>(&osal::SetThreadName), &info), 0);
    return info.dli_fname != nullptr ? info.dli_fname : "";
}

TEST(LogTest, LineCarriesTypeDomainLevelTagAndFormat)
{
    LogCapture log;
    osal::SetThreadName("");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, 3);
    EXPECT_EQ(lines[0].domain, 0xD0014B1u);
    EXPECT_EQ(lines[0].level, osaltest::kLogWarn);
    EXPECT_EQ(lines[0].tag, "HThread");
    EXPECT_EQ(lines[0].fmt, "%s: ThreadName can't be empty.");
    EXPECT_EQ(lines[0].text, "SetThreadName: ThreadName can't be empty.");
}

TEST(LogTest, BuildIdAndOffsetLeadBackToTheFormatInTheLibraryFile)
{
    LogCapture log;
    osal::SetThreadName("");
    ASSERT_EQ(log.Lines().size(), 1u);
    const osaltest::LogLine line = log.Lines()[0];

    LibraryImage image(LibraryPath());
    ASSERT_TRUE(image.Valid());
    const Elf64_Shdr *formats = image.Find("osal_log_fmt");
    ASSERT_NE(formats, nullptr);
    EXPECT_TRUE(formats->sh_flags & SHF_ALLOC);
    EXPECT_FALSE(formats->sh_flags & SHF_WRITE) << "the format section must be read-only";
    ASSERT_LT(line.fmtOffset, formats->sh_size);
    EXPECT_STREQ(image.At(formats, line.fmtOffset), line.fmt.c_str());
    // Offset 0 has no byte before it. Elsewhere a preceding NUL shows that the offset is not in
    // the middle of a longer string.
    if (line.fmtOffset > 0) {
        EXPECT_EQ(*image.At(formats, line.fmtOffset - 1), '\0') << "offset starts a string";
    }
    // Nothing but NUL-terminated, non-empty strings: no padding between formats.
    EXPECT_EQ(*image.At(formats, formats->sh_size - 1), '\0');
    // Two NULs in a row mean an empty string or padding: "a\0\0b" fails at i = 2.
    for (size_t i = 1; i < formats->sh_size; i++) {
        EXPECT_FALSE(*image.At(formats, i) == '\0' && *image.At(formats, i - 1) == '\0')
            << "empty string at offset " << i;
    }

    const Elf64_Shdr *note = image.Find(".note.gnu.build-id");
    ASSERT_NE(note, nullptr);
    Elf64_Nhdr nh;
    std::memcpy(&nh, image.At(note, 0), sizeof(nh));
    ASSERT_EQ(nh.n_type, static_cast<Elf64_Word>(NT_GNU_BUILD_ID));
    ASSERT_GE(nh.n_descsz, 4u);
    // The descriptor follows the name, whose size is rounded up to a multiple of 4: 4 stays 4, 5
    // becomes 8.
    const auto *id = reinterpret_cast<const unsigned char *>(
        image.At(note, sizeof(nh) + ((nh.n_namesz + 3u) & ~3u)));
    // The first four bytes, lowest first: 12 34 56 78 (hex) give 0x78563412. The cast keeps a top
    // byte of 0x80 or more from overflowing a signed int.
    unsigned int want = id[0] | (id[1] << 8) | (id[2] << 16) | (static_cast<unsigned int>(id[3]) << 24);
    EXPECT_EQ(line.buildId, want);
}

TEST(LogTest, OneSiteAlwaysPassesTheSameOffsetAndBuildId)
{
    // One logging site always passes the same offset and build identifier.
    LogCapture log;
    osal::SetThreadName("");
    osal::SetThreadName("");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].fmtOffset, lines[1].fmtOffset);
    EXPECT_EQ(lines[0].buildId, lines[1].buildId);
    // Equality alone would also hold if both identifiers were zero.
    EXPECT_NE(lines[0].buildId, 0u);
}

}  // namespace
