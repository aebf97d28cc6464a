// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TOOLS_FORMAT_TABLE_H
#define OSAL_TOOLS_FORMAT_TABLE_H

// A library file's format table, read off the device: the formats of its
// "osal_log_fmt" section and the build ID that logged lines refer to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace osal::logfmt {

inline constexpr const char *kFormatSection = "osal_log_fmt";

// What a library file says about its format table. Missing parts are flags,
// not load failures, so that `check` can report them.
struct FormatTable {
    std::string path;
    bool hasBuildId = false;
    std::vector<unsigned char> buildId;  // the GNU build ID note's bytes; never empty when hasBuildId
    uint32_t identifier = 0;             // BuildIdentifier(buildId), what the library passes
    int sectionCount = 0;                // sections named kFormatSection
    uint32_t sectionType = 0;            // of the first one (SHT_PROGBITS, ...)
    uint64_t sectionFlags = 0;           // of the first one (SHF_ALLOC, SHF_WRITE, ...)
    bool sectionHasContents = false;     // false for SHT_NOBITS
    std::vector<unsigned char> section;  // the first one's bytes
    bool splitDebug = false;             // its code is NOBITS: a file of debug sections only
    std::string debugLink;               // the file name in .gnu_debuglink, if any
};

// Reads the ELF file at `path` with libelf. Returns false with a message in
// `*error` when it is not a regular file, not ELF, truncated or corrupt in
// its headers, its section table or the sections read here.
bool LoadFormatTable(const std::string &path, FormatTable *table, std::string *error);

// The build identifier: the first 32-bit little-endian word of a build ID,
// computed as the library does (shorter IDs give their bytes, low first).
uint32_t BuildIdentifier(const unsigned char *buildId, size_t size);

// Lower-case hexadecimal digits of `bytes`.
std::string HexBytes(const std::vector<unsigned char> &bytes);

// One string of the section: it starts at `offset`, right after a NUL (or at
// the section's start), and holds no NUL. Runs of NULs (padding) hold none.
struct Format {
    uint64_t offset;
    std::string text;  // without its terminator
    bool terminated;   // false: the section ends inside it
    int level = 0;     // the level it is logged at (3..6), 0 when not known (given at run time)
};

// The section's formats in offset order. A format logged at a level fixed
// where it is compiled has that level (3..6) as a string of one byte right
// before it: that string is the format's level, not a format.
std::vector<Format> ScanFormats(const std::vector<unsigned char> &section);

// Whether `f` is a level string (one byte, 3..6). ScanFormats leaves one
// only where no format follows it.
bool IsLevelString(const Format &f);

enum class Lookup {
    kFound,       // `index` starts at the offset
    kOutside,     // the offset is at or past the section's end
    kInside,      // the offset is inside format `index`, not at its start
    kNotAFormat,  // the offset is at a NUL between formats
};
struct LookupResult {
    Lookup kind;
    size_t index;  // into the formats, for kFound and kInside
};

// Where `offset` falls among `formats`, which ScanFormats made from a section
// of `sectionSize` bytes.
LookupResult FindFormat(const std::vector<Format> &formats, uint64_t sectionSize, uint64_t offset);

}  // namespace osal::logfmt

#endif  // OSAL_TOOLS_FORMAT_TABLE_H
