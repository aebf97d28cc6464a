// SPDX-License-Identifier: Apache-2.0
// osal-logfmt on corrupted copies of libosal.so: cut files, flipped bytes in
// the ELF header, the section table and the sections that it reads. Each
// copy goes through list, decode and check, which must end with a status of
// 0, 1 or 2 and no sanitizer report (the asan preset runs the tool under
// AddressSanitizer and UndefinedBehaviorSanitizer). The corpus is the same
// on every run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "logfmt_support.h"

namespace {

using osaltest::LibraryImage;
using osaltest::LibraryPath;
using osaltest::RunTool;
using osaltest::TempDir;
using osaltest::ToolResult;

// Makes damaged copies of the library in memory and lets the tool read them one after another. A
// test fills a vector of Corruption, each a label and the whole damaged file, and passes it to
// ExpectCleanRuns, which writes the copies, runs the tool and gathers the failures. The fixture
// loads the library, finds its format section and works out the identifier for decode; copies are
// made from mImage, whose own bytes stay as loaded. Random values come from one generator seeded
// in SetUp, so adding a draw changes those that follow it in the same test.
struct Corruption {
    std::string what;
    std::vector<unsigned char> bytes;
};

class LogfmtFuzzTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, which matters because the
        // bodies index into the image without checking it again.
        ASSERT_TRUE(mImage.Valid());
        mFormats = mImage.Find("osal_log_fmt");
        // Index 0 is the null section of an ELF table, so it can stand for a section that was not
        // found.
        ASSERT_NE(mFormats, 0u);
        mRandom.seed(0x6f73616c);  // fixed: every run sees the same corpus
        const unsigned char *id = mImage.Bytes().data() + mImage.BuildIdBytes();
        char text[16];
        // The first four bytes of the build ID, read low byte first: 12 34 56 78 becomes
        // 0x78563412. That is ten characters and a NUL, which fits in text.
        std::snprintf(text, sizeof(text), "0x%02x%02x%02x%02x", id[3], id[2], id[1], id[0]);
        mIdentifier = text;
    }

    // A copy with `size` bytes at file offset `at` set to `value` (low byte first).
    Corruption Set(const std::string &what, size_t at, size_t size, uint64_t value)
    {
        Corruption c{what + " at " + std::to_string(at), mImage.Bytes()};
        // A field that reaches past the end of the file is written as far as the file goes, so the
        // copy keeps its length. The size must be at most 8, since a 64-bit value cannot be
        // shifted by 64; 0x1234 with size 2 writes 34, then 12.
        for (size_t k = 0; k < size && at + k < c.bytes.size(); k++) {
            c.bytes[at + k] = static_cast<unsigned char>(value >> (8 * k));
        }
        return c;
    }

    // std::mt19937 gives 32 bits per call, so two draws fill the 64.
    uint64_t RandomValue() { return (uint64_t{mRandom()} << 32) | mRandom(); }

    // Runs every command on each copy; a copy fails when a run is killed by a
    // signal, ends with a status above 2 or shows a sanitizer report.
    void ExpectCleanRuns(const std::vector<Corruption> &corpus)
    {
        TempDir dir;
        const std::string path = dir.File("corrupt.so");
        // Failures are collected instead of asserted at once, so that one bad copy does not hide
        // the rest.
        std::vector<std::string> failures;
        for (const Corruption &c : corpus) {
            osaltest::WriteBytes(path, c.bytes);
            // decode gets the identifier of the intact library; a copy whose build ID was hit may
            // no longer match it, which is fine because statuses 1 and 2 are accepted too.
            const std::vector<std::vector<std::string>> runs = {
                {"list", path}, {"decode", path, mIdentifier, "0", "0x10", "0xdc"}, {"check", path}};
            for (const auto &args : runs) {
                ToolResult r = RunTool(dir, args);
                // The output is searched as well as the status, because UndefinedBehaviorSanitizer
                // can print its "runtime error" line and let the program go on to an ordinary
                // exit.
                const bool sanitizer = r.err.find("Sanitizer") != std::string::npos ||
                                       r.err.find("runtime error") != std::string::npos;
                if (!r.exited || r.code > 2 || sanitizer) {
                    failures.push_back(c.what + ", " + args[0] + ": " +
                                       (r.exited ? "status " : "signal ") + std::to_string(r.code) +
                                       "\n" + r.err);
                }
            }
        }
        // The message is built only when the expectation fails, so front() is not called on an
        // empty vector. The 3 is the number of commands in runs and has to change with it.
        EXPECT_TRUE(failures.empty())
            << failures.size() << " failed runs of " << 3 * corpus.size() << "; the first:\n"
            << failures.front();
    }

    LibraryImage mImage{LibraryPath()};
    size_t mFormats = 0;
    std::string mIdentifier;  // the library's build identifier, "0x..."
    std::mt19937 mRandom;
};

TEST_F(LogfmtFuzzTest, TruncatedFilesAreRefusedCleanly)
{
    const std::vector<unsigned char> &bytes = mImage.Bytes();
    const Elf64_Ehdr &eh = mImage.Header();
    // The header, Elf64_Ehdr, is 64 bytes long: 63 ends inside it, 64 leaves nothing else and 65
    // leaves one byte more.
    std::vector<size_t> sizes = {0,
                                 1,
                                 4,
                                 5,
                                 16,
                                 17,
                                 52,
                                 63,
                                 64,
                                 65,
                                 eh.e_phoff + eh.e_phentsize / 2,
                                 bytes.size() - 1,
                                 bytes.size() / 2};
    for (size_t i = 0; i < mImage.SectionCount(); i += 3) {
        sizes.push_back(mImage.SectionHeaderOffset(i) + 7);  // inside the section table
        const Elf64_Shdr *s = mImage.Section(i);
        sizes.push_back(s->sh_offset + s->sh_size / 2);  // inside a section
    }
    // Files that end exactly where the formats or the section table begin, or one byte into the
    // formats.
    for (size_t at : {mImage.At(mFormats, 0), mImage.At(mFormats, 1), mImage.SectionHeaderOffset(0)}) {
        sizes.push_back(at);
    }
    std::vector<Corruption> corpus;
    for (size_t size : sizes) {
        // The size is capped because a section without contents in the file, such as .bss, can
        // have its middle past the end; that copy is then the whole file.
        corpus.push_back(
            {"cut to " + std::to_string(size),
             std::vector<unsigned char>(
                 bytes.begin(), bytes.begin() + static_cast<long>(std::min(size, bytes.size())))});
    }
    ExpectCleanRuns(corpus);
}

TEST_F(LogfmtFuzzTest, FlippedElfHeaderBytesAreRefusedCleanly)
{
    std::vector<Corruption> corpus;
    for (size_t at = 0; at < sizeof(Elf64_Ehdr); at++) {
        // Inverting is sure to change the byte, while the random value below may happen to equal
        // the old one.
        corpus.push_back(Set("header byte inverted", at, 1, mImage.Bytes()[at] ^ 0xffu));
        corpus.push_back(Set("header byte random", at, 1, mRandom()));
    }
    // Whole fields set to their worst values.
    const size_t fields[][2] = {
        {offsetof(Elf64_Ehdr, e_phoff), 8},     {offsetof(Elf64_Ehdr, e_shoff), 8},
        {offsetof(Elf64_Ehdr, e_shentsize), 2}, {offsetof(Elf64_Ehdr, e_shnum), 2},
        {offsetof(Elf64_Ehdr, e_shstrndx), 2},  {offsetof(Elf64_Ehdr, e_phnum), 2}};
    for (const auto &field : fields) {
        // Set keeps the low bytes that fit: in a 2-byte field ~0 and 0xffff are the same, and a
        // file size of 0x12345 becomes 0x2345.
        for (uint64_t value :
             {uint64_t{0}, ~uint64_t{0}, uint64_t{0xffff}, uint64_t{mImage.Bytes().size()}}) {
            corpus.push_back(Set("header field = " + std::to_string(value), field[0], field[1], value));
        }
    }
    ExpectCleanRuns(corpus);
}

TEST_F(LogfmtFuzzTest, WorstValuesInTheHeadersOfTheSectionsItReadsAreHandledCleanly)
{
    struct Field {
        const char *name;
        size_t offset;
        size_t size;
    };
    // The sizes have to match the members of Elf64_Shdr, or Set would leave part of a field or
    // spill into the next.
    const Field fields[] = {
        {"sh_name", offsetof(Elf64_Shdr, sh_name), 4},
        {"sh_type", offsetof(Elf64_Shdr, sh_type), 4},
        {"sh_flags", offsetof(Elf64_Shdr, sh_flags), 8},
        {"sh_offset", offsetof(Elf64_Shdr, sh_offset), 8},
        {"sh_size", offsetof(Elf64_Shdr, sh_size), 8},
        {"sh_link", offsetof(Elf64_Shdr, sh_link), 4},
        {"sh_addralign", offsetof(Elf64_Shdr, sh_addralign), 8},
        {"sh_entsize", offsetof(Elf64_Shdr, sh_entsize), 8},
    };
    const size_t file = mImage.Bytes().size();
    // The sections the tool reads, with every field at its worst.
    const size_t special[] = {mFormats, mImage.Find(".note.gnu.build-id"), mImage.Header().e_shstrndx,
                              0};
    std::vector<Corruption> corpus;
    for (size_t section : special) {
        for (const Field &f : fields) {
            const size_t at = mImage.SectionHeaderOffset(section) + f.offset;
            // The file's size is the first offset outside it and size - 1 the last inside.
            // SHT_NOTE is aimed at sh_type, where it makes another section pass for a note.
            for (uint64_t value : {uint64_t{0}, ~uint64_t{0}, uint64_t{file}, uint64_t{file - 1},
                                   uint64_t{SHT_NOTE}, RandomValue()}) {
                corpus.push_back(Set(std::string("section ") + std::to_string(section) + " " + f.name +
                                         " = " + std::to_string(value),
                                     at, f.size, value));
            }
        }
    }
    ExpectCleanRuns(corpus);
}

TEST_F(LogfmtFuzzTest, RandomBytesInTheSectionTableAreHandledCleanly)
{
    const size_t table = mImage.SectionHeaderOffset(0);
    const size_t tableSize = mImage.SectionCount() * sizeof(Elf64_Shdr);
    std::vector<Corruption> corpus;
    for (int n = 0; n < 100; n++) {
        // The modulus keeps the place inside the table; each of the 100 copies has one byte set.
        corpus.push_back(Set("section table byte random", table + mRandom() % tableSize, 1, mRandom()));
    }
    ExpectCleanRuns(corpus);
}

TEST_F(LogfmtFuzzTest, CorruptedNotesNamesAndFormatsAreHandledCleanly)
{
    std::vector<Corruption> corpus;
    const size_t note = mImage.Find(".note.gnu.build-id");
    // Without the note, Section(0) would be used below, and the null section's usual size of 0
    // would end up as a divisor.
    ASSERT_NE(note, 0u);
    const size_t names = mImage.Header().e_shstrndx;
    for (size_t section : {note, names, mFormats}) {
        const Elf64_Shdr *s = mImage.Section(section);
        for (int n = 0; n < 30; n++) {
            const size_t at = s->sh_offset + mRandom() % s->sh_size;
            corpus.push_back(
                Set("section " + std::to_string(section) + " byte random", at, 1, mRandom()));
        }
    }
    // The note's size fields at their worst.
    for (size_t field : {offsetof(Elf64_Nhdr, n_namesz), offsetof(Elf64_Nhdr, n_descsz)}) {
        // Note sizes are rounded up to a multiple of 4 by readers: in 32 bits 0xffffffff wraps to
        // 0, 3 becomes 4, and 0x7ffffffc is already a multiple just under the signed limit.
        for (uint64_t value : {uint64_t{0}, uint64_t{3}, uint64_t{0xffffffff}, uint64_t{0x7ffffffc}}) {
            corpus.push_back(
                Set("note size = " + std::to_string(value), mImage.At(note, field), 4, value));
        }
    }
    // Every NUL of the format section gone, and every byte a '%'.
    Corruption noNul{"format section without NUL", mImage.Bytes()};
    Corruption percents{"format section of '%'", mImage.Bytes()};
    for (size_t k = 0; k < mImage.Section(mFormats)->sh_size; k++) {
        // In both copies the last format has no terminator left inside the section, so a reader
        // that trusts the NUL would run on past it.
        unsigned char &b = noNul.bytes[mImage.At(mFormats, k)];
        b = b == 0 ? 'x' : b;
        percents.bytes[mImage.At(mFormats, k)] = '%';
    }
    corpus.push_back(noNul);
    corpus.push_back(percents);
    ExpectCleanRuns(corpus);
}

}  // namespace
