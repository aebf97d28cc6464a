// SPDX-License-Identifier: Apache-2.0
// osal-logfmt: turns the build identifier and format offset that every line of
// libosal.so carries back into the line's format, from the library's file or
// from format databases exported from it.
//
//   osal-logfmt list [--json] LIB                   the build ID and every format
//   osal-logfmt decode [--json] [--db DIR]... [LIB...] BUILDID OFFSET...
//   osal-logfmt filter [--db DIR]... [--input LOG] [LIB...]   a whole log
//   osal-logfmt export [--output DIR] LIB...        one database per build
//   osal-logfmt check LIB                           the format section is sound
//
// Each subcommand is a row of kCommands below. Exit status: 0 done; 1 an
// offset, identifier or line did not decode, or check found a fault; 2 wrong
// usage, a file that cannot be read, or output that cannot be written.
#include <elf.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "format_db.h"
#include "format_table.h"
#include "json_text.h"
#ifdef OSAL_LOGFMT_HAVE_LIBDW
#include "symbolize.h"
#endif
#include "printf_check.h"

namespace {

using osal::logfmt::CheckPrintfFormat;
using osal::logfmt::EscapeText;
using osal::logfmt::Format;
using osal::logfmt::FormatSource;
using osal::logfmt::FormatTable;
using osal::logfmt::kFormatSection;
using osal::logfmt::Lookup;

using osal::logfmt::Error;
using osal::logfmt::kExitNotFound;
using osal::logfmt::kExitOk;
using osal::logfmt::kExitTrouble;
using osal::logfmt::Out;
using osal::logfmt::OutFormatted;

// The longest text the log service writes for a line.
constexpr size_t kLogTextMax = 4095;

// The longest line that filter reads whole; a longer one (no text of the
// log service is) passes on undecoded, read in pieces.
constexpr size_t kLineMax = size_t{1} << 20;

// The most lines after a record's first that the filter holds to complete
// its text: each one matches the whole text again.
constexpr size_t kHeldLinesMax = 64;

#ifndef OSAL_VERSION
#error "OSAL_VERSION (the project's version) must be defined by the build"
#endif
#ifndef OSAL_LOGFMT_FORMATS_FROM_BIN
#error "OSAL_LOGFMT_FORMATS_FROM_BIN (the installed databases, from the tool's folder) must be defined by the build"
#endif

const char kExitStatusText[] =
    "exit status: 0 done; 1 something did not decode, or check found a fault;\n"
    "             2 wrong usage, or a file that cannot be read or written.\n";

const char kListHelp[] =
    "Prints LIB's build identifier (the first 32-bit little-endian word of its\n"
    "GNU build ID, which every logged line carries), its build ID, then each\n"
    "format of its osal_log_fmt section: offset and text, with control\n"
    "characters escaped.\n"
    "\n"
    "  -j, --json   JSON lines, as in a format database\n"
    "\n"
    "A split debug file (objcopy --only-keep-debug) holds no formats: give the\n"
    "stripped library, with the debug file beside it when the library lost its\n"
    "build ID.\n";

const char kDecodeHelp[] =
    "Prints the format at each OFFSET of the build whose identifier is BUILDID,\n"
    "from the LIBs and the databases in each DIR; give several to decode a log\n"
    "of several versions. BUILDID is hexadecimal (\"0x\" optional): the first\n"
    "argument of that form ends the LIBs, so write such a file name with a\n"
    "directory (./cafe). OFFSET is decimal, or hexadecimal after \"0x\".\n"
    "\n"
    "  -j, --json     JSON lines, as in a database ({\"error\":...} for an offset\n"
    "                 that does not decode)\n"
    "  -d, --db DIR   a folder of format databases (*.jsonl); repeatable\n"
    "\n"
    "Two sources that claim one build identifier with different formats are\n"
    "reported and never decoded.\n";

const char kFilterHelp[] =
    "Reads a log (LOG, or standard input) and writes every line back; a line\n"
    "that carries \"[0xBUILDID 0xOFFSET]\" (PLATFORM_LOG_SHOW_FMT=1) gets\n"
    "\"  # fmt: FORMAT\" appended when its text fits that format (with the lines\n"
    "that carry on a text whose values hold newlines). At the end, standard\n"
    "error tells how many such lines could not be decoded, each one also by\n"
    "number and why (lines of an unknown build once per build, with their\n"
    "count). A line longer than 1 MiB passes on undecoded and is counted.\n"
    "\n"
    "  -d, --db DIR      a folder of format databases (*.jsonl); repeatable;\n"
    "                    with neither DIR nor LIB, the databases installed with\n"
    "                    the tool (share/osal/formats of its prefix)\n"
    "  -i, --input LOG   the log to read (default: standard input)\n"
    "\n"
    "Two sources that claim one build identifier with different formats are\n"
    "reported and never decoded.\n";

const char kExportHelp[] =
    "Writes DIR/osal-formats-0xBUILDID.jsonl for each LIB: its format database,\n"
    "JSON lines, for decode and filter --db, with the level of each format that\n"
    "the library records (those its sources log at a fixed level).\n"
    "\n"
    "  -o, --output DIR   the folder to write to, made when missing (default: .)\n";

const char kCheckHelp[] =
    "Checks that LIB's osal_log_fmt section exists, is read-only, holds only\n"
    "NUL-terminated strings, and that every format parses as a printf format\n"
    "once its {public}/{private} markers are removed.\n";

// For offsets and sizes in messages. "0x", 16 digits and the NUL take 19 bytes, so a 64-bit value
// fits the buffer.
std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Padded to eight digits: 0xcafe is shown as 0x0000cafe.
std::string Identifier(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

// One line of `list` and `decode`.
void PrintFormat(const Format &f)
{
    (void)OutFormatted("0x%06llx  %s\n", static_cast<unsigned long long>(f.offset), EscapeText(f.text).c_str());
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 1 to 8 hexadecimal digits, "0x" optional.
bool ParseBuildIdentifier(const char *text, uint32_t *value)
{
    const char *digits = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? text + 2 : text;
    const size_t n = std::strlen(digits);
    // Refuses a bare "0x" and an empty string. With at most eight digits, the value fits 32 bits
    // and the conversion cannot overflow.
    if (n == 0 || n > 8) {
        return false;
    }
    // The whole word must be digits, as Decode uses this function to tell a file name from an
    // identifier: "libosal.so" fails at its first letter.
    for (size_t i = 0; i < n; i++) {
        if (!IsHexDigit(digits[i])) {
            return false;
        }
    }
    *value = static_cast<uint32_t>(std::strtoul(digits, nullptr, 16));
    return true;
}

// Decimal, or hexadecimal after "0x".
bool ParseOffset(const char *text, uint64_t *value)
{
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    if (*digits == '\0') {
        return false;
    }
    // strtoull alone would accept blanks, a sign and trailing text, and would wrap a negative
    // number, so every character is checked first.
    for (const char *p = digits; *p != '\0'; p++) {
        if (hex ? !IsHexDigit(*p) : !(*p >= '0' && *p <= '9')) {
            return false;
        }
    }
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise be taken for its own.
    errno = 0;
    // The base is passed explicitly, so a leading zero does not mean octal: "010" is ten.
    const unsigned long long v = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno == ERANGE) {
        return false;
    }
    *value = v;
    return true;
}

// Options after the command.
struct Options {
    bool json = false;
    std::vector<std::string> dbDirs;
    std::string input;        // filter: "" or "-" for standard input
    std::string output = ".";  // export
    std::vector<std::string> args;  // the operands
};

// Parses `argv` (argv[0] the command), which may carry only the options
// whose letters are in `allowed`; false after a usage error was reported, or
// after --version was answered.
bool ParseOptions(const char *command, const char *allowed, int argc, char **argv, Options *options,
                  int *status)
{
    static const option kLong[] = {
        {"json", no_argument, nullptr, 'j'},   {"db", required_argument, nullptr, 'd'},
        {"input", required_argument, nullptr, 'i'}, {"output", required_argument, nullptr, 'o'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    int opt = 0;
    while ((opt = getopt_long(argc, argv, "jd:i:o:V", kLong, nullptr)) != -1) {
        if (opt != '?' && opt != 'V' && std::strchr(allowed, opt) == nullptr) {
            *status = osal::logfmt::UsageError(std::string("option '") + argv[optind - 1] +
                                                   "' does not go with " + command,
                                               command);
            return false;
        }
        switch (opt) {
            case 'j':
                options->json = true;
                break;
            case 'd':
                options->dbDirs.emplace_back(optarg);
                break;
            case 'i':
                options->input = optarg;
                break;
            case 'o':
                options->output = optarg;
                break;
            case 'V':
                (void)OutFormatted("osal-logfmt %s\n", OSAL_VERSION);
                *status = kExitOk;
                return false;
            default: {
                const std::string bad = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                    : std::string(argv[optind - 1]);
                *status = osal::logfmt::UsageError("unknown option or missing value: '" + bad + "'", command);
                return false;
            }
        }
    }
    for (int i = optind; i < argc; i++) {
        options->args.emplace_back(argv[i]);
    }
    return true;
}

// The part after the last slash: "out/libosal.so" gives "libosal.so", and a path without a slash
// is returned whole.
std::string BaseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Joins the formats of `table` with the build ID of `idFrom`. The two are the same table when the
// library kept its ID; otherwise `idFrom` is its split debug file. `idFrom` must not be null.
FormatSource SourceOf(const FormatTable &table, const FormatTable *idFrom)
{
    FormatSource source;
    source.origin = table.path;
    source.identifier = idFrom->identifier;
    source.buildId = osal::logfmt::HexBytes(idFrom->buildId);
    source.sectionSize = table.section.size();
    source.formats = osal::logfmt::ScanFormats(table.section);
    source.library = BaseName(table.path);
    return source;
}

// Loads the formats of library files `paths`: each needs one format section
// with contents and a build ID, or a split debug file beside it that has the
// ID (paired by the library's .gnu_debuglink name, or as the only one given).
// A split debug file left over names the file that holds the formats.
bool LoadLibraries(const std::vector<std::string> &paths, std::vector<FormatSource> *sources)
{
    // Sized once and not changed afterwards, because debugFiles and idFrom point into it.
    std::vector<FormatTable> tables(paths.size());
    bool ok = true;
    // First pass: load and judge each file by itself, and go on after a fault so that one run
    // reports the faults of all the files.
    for (size_t k = 0; k < paths.size(); k++) {
        std::string error;
        FormatTable &t = tables[k];
        if (!osal::logfmt::LoadFormatTable(paths[k], &t, &error)) {
            Error(paths[k] + ": " + error);
            ok = false;
        } else if (t.sectionCount == 0) {
            Error(t.path + ": no section " + kFormatSection + " (not a library with a format table)");
            ok = false;
        } else if (t.sectionCount > 1) {
            Error(t.path + ": more than one section " + kFormatSection);
            ok = false;
        } else if (!t.sectionHasContents && !t.splitDebug) {
            Error(t.path + ": section " + kFormatSection + " has no contents in the file");
            ok = false;
        } else if (!t.sectionHasContents && !t.hasBuildId) {
            Error(t.path + ": a split debug file without a GNU build ID: nothing in it can be used");
            ok = false;
        }
    }
    if (!ok) {
        return false;
    }
    // From here on, a table without contents is a split debug file that has a build ID; the checks
    // above turned away the others.
    std::vector<const FormatTable *> debugFiles;
    for (const FormatTable &t : tables) {
        if (!t.sectionHasContents) {
            debugFiles.push_back(&t);
        }
    }
    std::vector<bool> debugUsed(debugFiles.size(), false);
    // Second pass: find for each library with contents where its build ID comes from, and note
    // which debug files were matched.
    for (const FormatTable &t : tables) {
        if (!t.sectionHasContents) {
            continue;
        }
        const FormatTable *idFrom = t.hasBuildId ? &t : nullptr;
        for (size_t k = 0; k < debugFiles.size(); k++) {
            const bool linked = !t.debugLink.empty() && BaseName(debugFiles[k]->path) == t.debugLink;
            // hasBuildId is part of the test so that two missing IDs would not count as equal.
            const bool sameBuild = t.hasBuildId && debugFiles[k]->buildId == t.buildId;
            // A library with its own ID keeps it, and a debug file of the same ID is merely marked
            // as used. A library without one takes the first debug file whose base name equals its
            // .gnu_debuglink; once that is found, a later file of the same name is not taken as
            // well.
            if (sameBuild || (idFrom == nullptr && linked)) {
                idFrom = idFrom != nullptr ? idFrom : debugFiles[k];
                debugUsed[k] = true;
            }
        }
        // A library with neither an ID nor a matching link name can still be paired when there is
        // just one debug file and no earlier library claimed it. With two there is no telling
        // which belongs to it.
        if (idFrom == nullptr && debugFiles.size() == 1 && !debugUsed[0]) {
            idFrom = debugFiles[0];
            debugUsed[0] = true;
        }
        if (idFrom == nullptr) {
            Error(t.path + ": no GNU build ID, so no logged line can be matched to it" +
                  (t.debugLink.empty() ? std::string()
                                       : "; its split debug file " + t.debugLink + " has it: give that too"));
            ok = false;
            // Goes on to the next library so that its fault is reported too. Sources already added
            // stay in `*sources`, so a caller must drop them when the result is false.
            continue;
        }
        sources->push_back(SourceOf(t, idFrom));
    }
    // A debug file that no library matched is an error, not ignored: its user probably meant to
    // give the file that holds the formats. Its build ID is printed to help find that one.
    for (size_t k = 0; k < debugFiles.size(); k++) {
        if (!debugUsed[k]) {
            Error(debugFiles[k]->path + ": a split debug file: its section " + kFormatSection +
                  " has no contents; the formats are in the stripped library with build ID " +
                  osal::logfmt::HexBytes(debugFiles[k]->buildId) + ": give that file (as well)");
            ok = false;
        }
    }
    return ok;
}

bool LoadDatabases(const std::vector<std::string> &dirs, std::vector<FormatSource> *sources)
{
    for (const std::string &dir : dirs) {
        // The list is shared by the folders and may already hold libraries, so an empty folder
        // shows as a count that did not grow, not as an empty list.
        const size_t before = sources->size();
        std::string error;
        if (!osal::logfmt::LoadFormatDbFolder(dir, sources, &error)) {
            Error(error);
            return false;
        }
        if (sources->size() == before) {
            Error(dir + ": no format database (*.jsonl) in the folder");
            return false;
        }
    }
    return true;
}

// Compares what decoding depends on. Origin, library name and levels are left out, so a library
// and a database exported from it with --sources, which differ in levels, count as the same
// formats.
bool SameFormats(const FormatSource &a, const FormatSource &b)
{
    if (a.sectionSize != b.sectionSize || a.formats.size() != b.formats.size()) {
        return false;
    }
    for (size_t i = 0; i < a.formats.size(); i++) {
        if (a.formats[i].offset != b.formats[i].offset || a.formats[i].text != b.formats[i].text ||
            a.formats[i].terminated != b.formats[i].terminated) {
            return false;
        }
    }
    return true;
}

// The sources by build identifier. Two that claim one identifier with the
// same formats are one build (a library and its database); with different
// formats the identifier is ambiguous, and its message is kept instead.
struct SourceIndex {
    // Points into the vector given to the constructor, which must outlive the index and must not
    // grow or move meanwhile.
    std::map<uint32_t, const FormatSource *> builds;
    // An identifier listed here is still in `builds`, under the first source that claimed it. Look
    // here first, or an ambiguous identifier would be decoded with that source's formats.
    std::map<uint32_t, std::string> collisions;

    explicit SourceIndex(const std::vector<FormatSource> &sources)
    {
        for (const FormatSource &s : sources) {
            auto known = builds.find(s.identifier);
            if (known == builds.end()) {
                builds.emplace(s.identifier, &s);
            } else if (!SameFormats(*known->second, s) && collisions.count(s.identifier) == 0) {
                collisions.emplace(s.identifier, "both " + known->second->origin + " and " + s.origin +
                                                     " have build identifier " + Identifier(s.identifier) +
                                                     " but different formats; give only one of them");
            }
        }
    }
};

// The format at `offset` of `source`, or "" with the reason in `*error`.
const Format *FindIn(const FormatSource &source, uint64_t offset, std::string *error)
{
    const osal::logfmt::LookupResult r = osal::logfmt::FindFormat(source.formats, source.sectionSize, offset);
    switch (r.kind) {
        case Lookup::kFound:
            // The section ended inside this text, so its rest is unknown and it is not passed off
            // as the whole format.
            if (!source.formats[r.index].terminated) {
                *error = source.origin + ": the format at " + Hex(offset) + " is not NUL-terminated";
                return nullptr;
            }
            // The pointer leads into `source.formats` and is valid as long as that vector is
            // unchanged. `*error` is left alone on success.
            return &source.formats[r.index];
        case Lookup::kOutside:
            *error = source.origin + ": offset " + Hex(offset) + " is outside the format section (" +
                     Hex(source.sectionSize) + " bytes)";
            return nullptr;
        case Lookup::kInside:
            *error = source.origin + ": offset " + Hex(offset) +
                     " does not start a format: it is inside the format at " +
                     Hex(source.formats[r.index].offset);
            return nullptr;
        case Lookup::kNotAFormat:
            break;
    }
    *error = source.origin + ": offset " + Hex(offset) + " does not start a format: it is a NUL between formats";
    return nullptr;
}

int List(const Options &options)
{
    if (options.args.empty() || options.args.size() > 2) {
        return osal::logfmt::UsageError("list takes one LIB (and its split debug file)", "list");
    }
    std::vector<FormatSource> sources;
    if (!LoadLibraries(options.args, &sources)) {
        return kExitTrouble;
    }
    if (sources.size() != 1) {
        return osal::logfmt::UsageError("list takes one LIB (and its split debug file)", "list");
    }
    const FormatSource &s = sources[0];
    if (options.json) {
        (void)Out(osal::logfmt::FormatDbText(s));
    } else {
        (void)Out("build identifier: " + Identifier(s.identifier) + "\nbuild ID: " + s.buildId + "\n");
        for (const Format &f : s.formats) {
            PrintFormat(f);
        }
    }
    for (const Format &f : s.formats) {
        if (!f.terminated) {
            Error(s.origin + ": the format at " + Hex(f.offset) + " is not NUL-terminated");
        }
    }
    return kExitOk;
}

int Decode(const Options &options)
{
    const std::vector<std::string> &args = options.args;
    size_t i = 0;
    uint32_t identifier = 0;
    std::vector<std::string> paths;
    while (i < args.size() && !ParseBuildIdentifier(args[i].c_str(), &identifier)) {
        paths.push_back(args[i++]);
    }
    if ((paths.empty() && options.dbDirs.empty()) || i == args.size()) {
        return osal::logfmt::UsageError("decode takes [--db DIR]... LIB... BUILDID OFFSET...", "decode");
    }
    i++;  // the build identifier
    std::vector<uint64_t> offsets;
    for (; i < args.size(); i++) {
        uint64_t offset = 0;
        if (!ParseOffset(args[i].c_str(), &offset)) {
            return osal::logfmt::UsageError("not an offset: '" + args[i] + "'", "decode");
        }
        offsets.push_back(offset);
    }
    if (offsets.empty()) {
        return osal::logfmt::UsageError("decode takes [--db DIR]... LIB... BUILDID OFFSET...", "decode");
    }

    std::vector<FormatSource> sources;
    bool loaded = LoadLibraries(paths, &sources);
    loaded = LoadDatabases(options.dbDirs, &sources) && loaded;
    if (!loaded) {
        return kExitTrouble;
    }
    const SourceIndex index(sources);
    auto collision = index.collisions.find(identifier);
    if (collision != index.collisions.end()) {
        Error(collision->second);
        return kExitNotFound;
    }
    auto match = index.builds.find(identifier);
    if (match == index.builds.end()) {
        std::string known;
        for (const FormatSource &s : sources) {
            known += (known.empty() ? "" : ", ") + s.origin + " has " + Identifier(s.identifier);
        }
        Error(std::string(options.dbDirs.empty() ? "no library" : "no library or database") +
              " given has build identifier " + Identifier(identifier) + " (" + known + ")");
        return kExitNotFound;
    }
    int status = kExitOk;
    for (uint64_t offset : offsets) {
        std::string error;
        const Format *f = FindIn(*match->second, offset, &error);
        if (f == nullptr) {
            Error(error);
            status = kExitNotFound;
            if (options.json) {
                (void)OutFormatted("{\"identifier\":\"%s\",\"offset\":%llu,\"error\":%s}\n",
                            Identifier(identifier).c_str(), static_cast<unsigned long long>(offset),
                            osal::tools::JsonString(error).c_str());
            }
        } else if (options.json) {
            (void)Out(osal::logfmt::FormatDbLine(identifier, *f));
        } else {
            PrintFormat(*f);
        }
    }
    return status;
}

// Finds "[0xBUILDID 0xOFFSET]" in `line`, as the log stand-in writes it;
// `*textAt` is where the line's text begins, after the bracket and a blank.
bool FindNumbers(const std::string &line, uint32_t *identifier, uint64_t *offset, size_t *textAt)
{
    size_t from = 0;
    while ((from = line.find("[0x", from)) != std::string::npos) {
        size_t p = from + 3;
        const size_t idStart = p;
        // Reads up to nine digits, one more than allowed, so that too long a number is noticed and
        // refused instead of being cut to its first eight. The offset below is read likewise, up
        // to 17 for a limit of 16.
        while (p < line.size() && IsHexDigit(line[p]) && p - idStart < 9) {
            p++;
        }
        const size_t idDigits = p - idStart;
        if (idDigits >= 1 && idDigits <= 8 && line.compare(p, 3, " 0x") == 0) {
            p += 3;
            const size_t offStart = p;
            while (p < line.size() && IsHexDigit(line[p]) && p - offStart < 17) {
                p++;
            }
            const size_t offDigits = p - offStart;
            if (offDigits >= 1 && offDigits <= 16 && p < line.size() && line[p] == ']') {
                *identifier = static_cast<uint32_t>(std::strtoul(line.substr(idStart, idDigits).c_str(), nullptr, 16));
                *offset = std::strtoull(line.substr(offStart, offDigits).c_str(), nullptr, 16);
                *textAt = p + 1 < line.size() && line[p + 1] == ' ' ? p + 2 : p + 1;
                return true;
            }
        }
        // A bracket that did not match may belong to a prefix or another value, so the search goes
        // on behind it: "[0x12] [0x02ef8d4d 0x0] x" matches at the second one.
        from++;
    }
    return false;
}

// The log to read: a file it opens and closes, or standard input, which it leaves open. Get() is
// null when the file could not be opened, with the reason in errno.
class InputFile {
public:
    explicit InputFile(const std::string &path)
        : mFile(path.empty() || path == "-" ? stdin : std::fopen(path.c_str(), "rb")), mOwned(mFile != stdin)
    {
    }
    ~InputFile()
    {
        if (mOwned && mFile != nullptr) {
            (void)std::fclose(mFile);  // read-only: nothing is lost
        }
    }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    FILE *Get() const { return mFile; }

private:
    // Must stay declared before mOwned, whose initial value is computed from it: members are
    // initialised in order of declaration.
    FILE *mFile;
    bool mOwned;
};

// Lines of a log, read through a buffer of its own so that no line takes
// more memory than the bound its caller gives: the rest of a longer line is
// handed on in pieces.
class LineReader {
public:
    explicit LineReader(FILE *file) : mFile(file), mBuffer(kChunk) {}

    // The next line into `*line`, its '\n' included when it has one; false at
    // the end. When the line goes on past `max` bytes (its '\n' not counted),
    // `*line` holds its first max + 1 bytes, `*whole` is false and
    // PassRest() gives the rest.
    bool Next(std::string *line, size_t max, bool *whole)
    {
        line->clear();
        *whole = true;
        while (Fill()) {
            const char *start = mBuffer.data() + mPos;
            const size_t available = mEnd - mPos;
            const auto *nl = static_cast<const char *>(std::memchr(start, '\n', available));
            const size_t upTo = nl != nullptr ? static_cast<size_t>(nl - start) + 1 : available;
            const size_t room = max + 1 - line->size();
            const size_t take = std::min(upTo, room);
            line->append(start, take);
            mPos += take;
            if (nl != nullptr && take == upTo) {
                return true;  // the line and its newline
            }
            if (line->size() == max + 1) {
                *whole = false;  // max + 1 bytes and no newline yet
                return true;
            }
        }
        return !line->empty();
    }

    // Hands the rest of a long line, up to and including its newline, to
    // `sink` in pieces; false when the sink refused one.
    template <typename Sink>
    bool PassRest(Sink sink)
    {
        while (Fill()) {
            const char *start = mBuffer.data() + mPos;
            const size_t available = mEnd - mPos;
            const auto *nl = static_cast<const char *>(std::memchr(start, '\n', available));
            const size_t take = nl != nullptr ? static_cast<size_t>(nl - start) + 1 : available;
            mPos += take;
            if (!sink(std::string_view(start, take))) {
                return false;
            }
            if (nl != nullptr) {
                return true;
            }
        }
        return true;
    }

    bool Failed() const { return std::ferror(mFile) != 0; }

private:
    static constexpr size_t kChunk = size_t{64} << 10;

    // Whether unread bytes are buffered, reading more when none are.
    bool Fill()
    {
        if (mPos < mEnd) {
            return true;
        }
        mPos = 0;
        mEnd = std::fread(mBuffer.data(), 1, mBuffer.size(), mFile);
        return mEnd > 0;
    }

    FILE *mFile;
    std::vector<char> mBuffer;
    size_t mPos = 0;
    size_t mEnd = 0;
};

// The databases installed with the tool: OSAL_LOGFMT_FORMATS_FROM_BIN from
// the folder the running tool is in; "" when that cannot be told.
std::string InstalledFormatsFolder()
{
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) {
        return "";
    }
    const std::string self(path.data(), static_cast<size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + OSAL_LOGFMT_FORMATS_FROM_BIN;
}

int Filter(const Options &options)
{
    std::vector<std::string> dbDirs = options.dbDirs;
    if (options.args.empty() && dbDirs.empty()) {
        const std::string installed = InstalledFormatsFolder();
        struct stat st {};
        if (installed.empty() || stat(installed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return osal::logfmt::UsageError(
                "filter takes [--db DIR]... [--input LOG] LIB...: something to decode with (no databases are "
                "installed with the tool" + (installed.empty() ? std::string() : " at " + installed) + ")",
                "filter");
        }
        dbDirs.push_back(installed);
    }
    std::vector<FormatSource> sources;
    bool loaded = LoadLibraries(options.args, &sources);
    loaded = LoadDatabases(dbDirs, &sources) && loaded;
    if (!loaded) {
        return kExitTrouble;
    }
    if (!options.input.empty() && options.input != "-") {
        struct stat st {};
        if (stat(options.input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            Error(options.input + ": a folder, not a log");
            return kExitTrouble;
        }
    }
    const InputFile in(options.input);
    const std::string inputName = options.input.empty() || options.input == "-" ? "standard input" : options.input;
    if (in.Get() == nullptr) {
        Error(inputName + ": cannot open: " + std::strerror(errno));
        return kExitTrouble;
    }
    const SourceIndex index(sources);
    for (const auto &collision : index.collisions) {
        Error(collision.second + " (its lines are not decoded)");
    }

    uint64_t lineNumber = 0;
    uint64_t numbered = 0;
    uint64_t undecodable = 0;
    uint64_t longLines = 0;
    // Lines of builds that no source given has, or that two claim.
    struct BuildLines {
        uint64_t count = 0;
        uint64_t firstLine = 0;
    };
    std::map<uint32_t, BuildLines> unknownBuilds;
    bool writeFailed = false;
    const auto write = [&writeFailed](const std::string &text) {
        writeFailed = writeFailed || !Out(text);
    };
    // The log service writes a text as it is, so a value holding a newline
    // goes on over the next lines, which carry no numbers. A record whose
    // first line begins a text that fits its format, but does not fit on its
    // own, is held with the lines after it until their text fits (decoded:
    // the format goes on the first line), or cannot fit any more, or the next
    // record or the end comes (then it did not decode, and its lines pass).
    struct Pending {
        bool active = false;
        const Format *format = nullptr;
        std::string text;     // the record's text so far, its lines joined by '\n'
        std::string output;   // the held lines as read, line ends included
        size_t firstLineEnd = 0;  // in `output`, where the format is shown
        uint64_t lineNumber = 0;
        std::string error;
        size_t heldLines = 0;  // after the first
    } pending;
    const auto flushPending = [&](bool decoded) {
        if (decoded) {
            pending.output.insert(pending.firstLineEnd, "  # fmt: " + EscapeText(pending.format->text));
        } else {
            undecodable++;
            Error("line " + std::to_string(pending.lineNumber) + ": " + pending.error);
        }
        write(pending.output);
        pending.active = false;
    };
    LineReader reader(in.Get());
    std::string line;
    bool whole = true;
    while (!writeFailed && reader.Next(&line, kLineMax, &whole)) {
        lineNumber++;
        if (!whole) {
            // No text of the log service is this long: passed on as it is,
            // never held whole.
            if (pending.active) {
                flushPending(false);
            }
            uint32_t identifier = 0;
            uint64_t offset = 0;
            size_t textAt = 0;
            const bool hasNumbers = FindNumbers(line, &identifier, &offset, &textAt);
            numbered += hasNumbers ? 1 : 0;
            undecodable += hasNumbers ? 1 : 0;
            longLines++;
            Error("line " + std::to_string(lineNumber) + ": longer than " + std::to_string(kLineMax) +
                  " bytes: passed on undecoded");
            write(line);
            writeFailed = writeFailed || !reader.PassRest([](std::string_view piece) { return Out(piece); });
            continue;
        }
        const bool newline = !line.empty() && line.back() == '\n';
        if (newline) {
            line.pop_back();
        }
        // A "\r\n" line end (a serial console's, another system's) is kept
        // as it is, after the format shown.
        const bool carriageReturn = !line.empty() && line.back() == '\r';
        if (carriageReturn) {
            line.pop_back();
        }
        const std::string ending = std::string(carriageReturn ? "\r" : "") + (newline ? "\n" : "");
        uint32_t identifier = 0;
        uint64_t offset = 0;
        size_t textAt = 0;
        const bool hasNumbers = FindNumbers(line, &identifier, &offset, &textAt);
        if (pending.active && hasNumbers) {
            flushPending(false);  // the next record: the held text never fitted
        } else if (pending.active) {
            pending.text += '\n';
            pending.text += line;
            pending.output += line + ending;
            const bool mayBeCut = !newline || pending.text.size() >= kLogTextMax;
            if (osal::logfmt::TextFitsFormat(pending.format->text, pending.text, mayBeCut)) {
                flushPending(true);
            } else if (mayBeCut || ++pending.heldLines >= kHeldLinesMax ||
                       !osal::logfmt::TextFitsFormat(pending.format->text, pending.text, true)) {
                flushPending(false);
            }
            continue;
        }
        std::string shown = line;
        if (hasNumbers) {
            numbered++;
            std::string error;
            const Format *f = nullptr;
            auto collision = index.collisions.find(identifier);
            auto build = index.builds.find(identifier);
            if (collision != index.collisions.end() || build == index.builds.end()) {
                // Told once per build at the end, not once per line.
                BuildLines &lines = unknownBuilds[identifier];
                lines.firstLine = lines.count++ == 0 ? lineNumber : lines.firstLine;
                undecodable++;
                write(shown + ending);
                continue;
            } else {
                f = FindIn(*build->second, offset, &error);
                // A line cut short: at the log service's limit, or the last
                // of a capture that ended inside it.
                const std::string_view text = std::string_view(line).substr(textAt);
                const bool mayBeCut = !newline || text.size() >= kLogTextMax;
                if (f != nullptr && !osal::logfmt::TextFitsFormat(f->text, text, mayBeCut)) {
                    error = build->second->origin + ": the line's text does not fit the format at " + Hex(offset) +
                            " (\"" + EscapeText(f->text) +
                            "\"): a corrupt line, or another build with the same identifier";
                    if (!mayBeCut && osal::logfmt::TextFitsFormat(f->text, text, true)) {
                        pending = Pending{true, f, std::string(text), line + ending, line.size(), lineNumber, error, 0};
                        continue;
                    }
                    f = nullptr;
                }
            }
            if (f != nullptr) {
                shown += "  # fmt: " + EscapeText(f->text);
            } else {
                undecodable++;
                Error("line " + std::to_string(lineNumber) + ": " + error);
            }
        }
        write(shown + ending);
    }
    if (pending.active && !writeFailed) {
        flushPending(false);  // the end came first
    }
    const bool readError = reader.Failed();
    const int readErrno = errno;
    if (readError) {
        Error(inputName + ": cannot read: " + std::strerror(readErrno));
        return kExitTrouble;
    }
    if (writeFailed || !osal::logfmt::FlushOut()) {
        return kExitTrouble;  // main reports the failed write
    }
    for (const auto &[identifier, lines] : unknownBuilds) {
        const std::string count = lines.count == 1 ? "1 line (line " + std::to_string(lines.firstLine) + ")"
                                                   : std::to_string(lines.count) + " lines (the first: line " +
                                                         std::to_string(lines.firstLine) + ")";
        Error(count + " of build identifier " + Identifier(identifier) +
              (index.collisions.count(identifier) != 0 ? ", which is ambiguous"
                                                       : ": no library or database given has build identifier " +
                                                             Identifier(identifier)));
    }
    if (longLines > 0) {
        Error(std::to_string(longLines) + " line" + (longLines == 1 ? "" : "s") + " longer than " +
              std::to_string(kLineMax) + " bytes passed on undecoded");
    }
    if (numbered == 0) {
        Error("no line of " + inputName +
              " carries a build identifier and offset (\"[0xBUILDID 0xOFFSET]\"): was it captured with "
              "PLATFORM_LOG_SHOW_FMT=1, and not compressed?");
        return kExitOk;
    }
    Error(std::to_string(undecodable) + " of " + std::to_string(numbered) +
          " lines with a build identifier and offset could not be decoded");
    return undecodable == 0 ? kExitOk : kExitNotFound;
}

// Makes folder `path` and the folders above it that are missing, as
// mkdir -p does; false with the reason in `*error`.
bool MakeFolders(const std::string &path, std::string *error)
{
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        struct stat st {};
        if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = part + ": cannot create the folder: " + std::strerror(errno);
            return false;
        }
        if (!part.empty() && (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            *error = part + ": not a folder";
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
    }
}

int Export(const Options &options)
{
    if (options.args.empty()) {
        return osal::logfmt::UsageError("export takes [--output DIR] LIB...", "export");
    }
    std::vector<FormatSource> sources;
    if (!LoadLibraries(options.args, &sources)) {
        return kExitTrouble;
    }
    for (const FormatSource &s : sources) {
        for (const Format &f : s.formats) {
            if (!f.terminated) {
                Error(s.origin + ": the format at " + Hex(f.offset) + " is not NUL-terminated: not exported");
                return kExitNotFound;
            }
        }
    }
    const SourceIndex index(sources);
    if (!index.collisions.empty()) {
        Error(index.collisions.begin()->second);
        return kExitNotFound;
    }
    std::string folderError;
    if (!MakeFolders(options.output, &folderError)) {
        Error(folderError);
        return kExitTrouble;
    }
    // Databases get the mode that a plain new file would have.
    const mode_t mask = umask(022);
    (void)umask(mask);
    for (const auto &build : index.builds) {
        const FormatSource &s = *build.second;
        const std::string path = options.output + "/" + osal::logfmt::FormatDbFileName(s.identifier);
        const std::string text = osal::logfmt::FormatDbText(s);
        // A new file of a name nobody can foresee, so that nothing planted
        // in a shared folder is written through; renamed over the database
        // once complete.
        std::string temporary = options.output + "/." + osal::logfmt::FormatDbFileName(s.identifier) + ".XXXXXX";
        const int fd = mkstemp(temporary.data());
        if (fd < 0) {
            Error(temporary + ": cannot create: " + std::strerror(errno));
            return kExitTrouble;
        }
        FILE *out = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "wb") : nullptr;
        if (out == nullptr) {
            Error(temporary + ": cannot create: " + std::strerror(errno));
            (void)close(fd);
            (void)unlink(temporary.c_str());  // empty: never left behind
            return kExitTrouble;
        }
        const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        const int err = errno;
        if (std::fclose(out) != 0 || !written) {
            Error(temporary + ": cannot write: " + std::strerror(written ? errno : err));
            (void)unlink(temporary.c_str());  // incomplete: never left behind
            return kExitTrouble;
        }
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            Error(path + ": cannot create: " + std::strerror(errno));
            (void)unlink(temporary.c_str());  // incomplete: never left behind
            return kExitTrouble;
        }
        (void)Out(path + "\n");
    }
    return kExitOk;
}

int Check(const Options &options)
{
    if (options.args.size() != 1) {
        return osal::logfmt::UsageError("check takes one LIB", "check");
    }
    const std::string path = options.args[0];
    FormatTable table;
    std::string error;
    if (!osal::logfmt::LoadFormatTable(path, &table, &error)) {
        Error(path + ": " + error);
        return kExitTrouble;
    }
    std::vector<std::string> faults;
    const std::string section = std::string("section ") + kFormatSection;
    if (!table.hasBuildId) {
        faults.push_back("no GNU build ID, so no logged line can be matched to this file");
    }
    size_t formatCount = 0;
    if (table.sectionCount == 0) {
        faults.push_back("no " + section);
    } else {
        if (table.sectionCount > 1) {
            faults.push_back("more than one " + section);
        }
        if (table.sectionType != SHT_PROGBITS) {
            faults.push_back(section + " has type " + std::to_string(table.sectionType) +
                             ", not SHT_PROGBITS: " +
                             (table.sectionHasContents ? "not plain data"
                              : table.splitDebug
                                  ? "no contents in the file: a split debug file, whose formats "
                                    "are in the stripped library; check that one"
                                  : "no contents in the file"));
        }
        if ((table.sectionFlags & SHF_ALLOC) == 0) {
            faults.push_back(section + " is not loaded (SHF_ALLOC is clear)");
        }
        if ((table.sectionFlags & SHF_WRITE) != 0) {
            faults.push_back(section + " is writable (SHF_WRITE is set)");
        }
        const std::vector<Format> formats = osal::logfmt::ScanFormats(table.section);
        formatCount = formats.size();
        for (const Format &f : formats) {
            if (!f.terminated) {
                faults.push_back("the string at " + Hex(f.offset) + " is not NUL-terminated: \"" +
                                 EscapeText(f.text) + "\"");
                continue;
            }
            if (osal::logfmt::IsLevelString(f)) {
                faults.push_back("the level at " + Hex(f.offset) + " has no format after it");
                continue;
            }
            std::string problem = CheckPrintfFormat(f.text);
            if (!problem.empty()) {
                faults.push_back("the format at " + Hex(f.offset) + " does not parse, " + problem +
                                 ": \"" + EscapeText(f.text) + "\"");
            }
        }
    }
    for (const std::string &fault : faults) {
        (void)OutFormatted("%s: %s\n", path.c_str(), fault.c_str());
    }
    if (!faults.empty()) {
        (void)OutFormatted("%s: %zu fault%s\n", path.c_str(), faults.size(), faults.size() == 1 ? "" : "s");
        return kExitNotFound;
    }
    (void)OutFormatted("%s: %zu formats, no faults\n", path.c_str(), formatCount);
    return kExitOk;
}

// The subcommands. A new one is a row here (its function may live in a file
// of its own) and nothing else: usage, --help and dispatch come from the row.
int RunList(int argc, char **argv);
int RunDecode(int argc, char **argv);
int RunFilter(int argc, char **argv);
int RunExport(int argc, char **argv);
int RunCheck(int argc, char **argv);

const osal::logfmt::Command kCommands[] = {
    {"list", "list [--json] LIB [DEBUGFILE]", "the build identifier, the build ID and every format", kListHelp,
     RunList},
    {"decode", "decode [--json] [--db DIR]... [LIB...] BUILDID OFFSET...", "the format at each offset of a build",
     kDecodeHelp, RunDecode},
    {"filter", "filter [--db DIR]... [--input LOG] [LIB...]", "a whole log, each line with its format beside",
     kFilterHelp, RunFilter},
    {"export", "export [--output DIR] LIB...", "one format database per build", kExportHelp,
     RunExport},
    {"check", "check LIB", "checks that the format section is sound", kCheckHelp, RunCheck},
#ifdef OSAL_LOGFMT_HAVE_LIBDW
    {"symbolize", osal::logfmt::kSymbolizeSynopsis, "frame lines with function, file and line from debug files",
     osal::logfmt::kSymbolizeHelp, osal::logfmt::RunSymbolize},
#endif
};

const osal::logfmt::Command *FindCommand(const std::string &name)
{
    for (const osal::logfmt::Command &c : kCommands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

// Every usage line, each subcommand's summary, and how to get more.
std::string ToolUsage()
{
    std::string text;
    const char *lead = "usage: ";
    for (const osal::logfmt::Command &c : kCommands) {
        text += std::string(lead) + "osal-logfmt " + c.synopsis + "\n";
        lead = "       ";
    }
    text += std::string(lead) + "osal-logfmt --help | --version\n\n";
    for (const osal::logfmt::Command &c : kCommands) {
        std::string name = c.name;
        name.resize(std::max<size_t>(name.size() + 2, 10), ' ');
        text += "  " + name + c.summary + "\n";
    }
    text += "\n'osal-logfmt COMMAND --help' shows a command's usage and options.\n\n";
    text += kExitStatusText;
    return text;
}

std::string CommandUsage(const osal::logfmt::Command &c)
{
    return std::string("usage: osal-logfmt ") + c.synopsis + "\n\n" + c.help + "\n" + kExitStatusText;
}

int RunWithOptions(const char *command, const char *allowed, int argc, char **argv,
                   int (*body)(const Options &))
{
    Options options;
    int status = kExitOk;
    if (!ParseOptions(command, allowed, argc, argv, &options, &status)) {
        return status;
    }
    return body(options);
}

int RunList(int argc, char **argv)
{
    return RunWithOptions("list", "j", argc, argv, List);
}
int RunDecode(int argc, char **argv)
{
    return RunWithOptions("decode", "jd", argc, argv, Decode);
}
int RunFilter(int argc, char **argv)
{
    return RunWithOptions("filter", "di", argc, argv, Filter);
}
int RunExport(int argc, char **argv)
{
    return RunWithOptions("export", "o", argc, argv, Export);
}
int RunCheck(int argc, char **argv)
{
    return RunWithOptions("check", "", argc, argv, Check);
}

// Whether the arguments after the command ask for its help ("--" ends the
// options).
bool AsksForHelp(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--") {
            return false;
        }
        if (arg == "-h" || arg == "--help") {
            return true;
        }
    }
    return false;
}

int Run(int argc, char **argv)
{
    if (argc < 2) {
        return osal::logfmt::UsageError("no command given", nullptr);
    }
    const std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        const osal::logfmt::Command *about = argc > 2 && name == "help" ? FindCommand(argv[2]) : nullptr;
        (void)Out(about != nullptr ? CommandUsage(*about) : ToolUsage());
        return kExitOk;
    }
    if (name == "-V" || name == "--version") {
        (void)OutFormatted("osal-logfmt %s\n", OSAL_VERSION);
        return kExitOk;
    }
    const osal::logfmt::Command *command = FindCommand(name);
    if (command == nullptr) {
        return osal::logfmt::UsageError("unknown command '" + name + "'", nullptr);
    }
    if (AsksForHelp(argc - 1, argv + 1)) {
        (void)Out(CommandUsage(*command));
        return kExitOk;
    }
    return command->run(argc - 1, argv + 1);
}

}  // namespace

int osal::logfmt::UsageError(const std::string &message, const char *command)
{
    Error(message);
    const Command *c = command != nullptr ? FindCommand(command) : nullptr;
    std::fputs(c != nullptr ? CommandUsage(*c).c_str() : ToolUsage().c_str(), stderr);
    return kExitTrouble;
}

int main(int argc, char **argv)
{
    // The only exception the standard containers throw here.
    try {
        return osal::logfmt::FinishOutput(Run(argc, argv));
    } catch (const std::bad_alloc &) {
        Error("out of memory");
        return kExitTrouble;
    }
}
