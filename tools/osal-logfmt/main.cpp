// SPDX-License-Identifier: Apache-2.0
// osal-logfmt: turns the build identifier and format offset that every line of
// libosal.so carries back into the line's format, from the library's file.
//
//   osal-logfmt list LIB                        the build ID and every format
//   osal-logfmt decode LIB... BUILDID OFFSET... the format at each offset
//   osal-logfmt check LIB                       the format section is sound
//
// Exit status: 0 done; 1 an offset or identifier did not decode, or check
// found a fault; 2 wrong usage or a file that cannot be read as a library.
#include <elf.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "format_table.h"
#include "printf_check.h"

namespace {

using osal::logfmt::CheckPrintfFormat;
using osal::logfmt::EscapeText;
using osal::logfmt::Format;
using osal::logfmt::FormatTable;
using osal::logfmt::kFormatSection;
using osal::logfmt::Lookup;

constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitTrouble = 2;

const char kUsage[] = "usage: osal-logfmt list LIB\n"
                      "       osal-logfmt decode LIB... BUILDID OFFSET...\n"
                      "       osal-logfmt check LIB\n"
                      "\n"
                      "  list    prints LIB's build identifier (the first 32-bit little-endian word\n"
                      "          of its GNU build ID, which every logged line carries), its build ID,\n"
                      "          then each format of its osal_log_fmt section: offset and text, with\n"
                      "          control characters escaped.\n"
                      "  decode  prints the format at each OFFSET of the LIB whose build identifier\n"
                      "          is BUILDID; give several LIBs to decode a log of several versions.\n"
                      "          BUILDID is hexadecimal (\"0x\" optional): the first argument of that\n"
                      "          form ends the LIBs, so write such a file name with a directory\n"
                      "          (./cafe). OFFSET is decimal, or hexadecimal after \"0x\".\n"
                      "  check   checks that the section exists, is read-only, holds only\n"
                      "          NUL-terminated strings, and that every format parses as a printf\n"
                      "          format once its {public}/{private} markers are removed.\n"
                      "\n"
                      "exit status: 0 done; 1 something did not decode, or check found a fault;\n"
                      "             2 wrong usage, or a file that cannot be read as a library.\n";

void Error(const std::string &message)
{
    std::fprintf(stderr, "osal-logfmt: %s\n", message.c_str());
}

int UsageError(const std::string &message)
{
    Error(message);
    std::fputs(kUsage, stderr);
    return kExitTrouble;
}

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Identifier(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

// One line of `list` and `decode`.
void PrintFormat(const Format &f)
{
    std::printf("0x%06llx  %s\n", static_cast<unsigned long long>(f.offset),
                EscapeText(f.text).c_str());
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
    if (n == 0 || n > 8) {
        return false;
    }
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
    for (const char *p = digits; *p != '\0'; p++) {
        if (hex ? !IsHexDigit(*p) : !(*p >= '0' && *p <= '9')) {
            return false;
        }
    }
    errno = 0;
    const unsigned long long v = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno == ERANGE) {
        return false;
    }
    *value = v;
    return true;
}

// Loads `path` for list and decode, which need a build ID and one format
// section with contents.
bool LoadLibrary(const std::string &path, FormatTable *table)
{
    std::string error;
    if (!osal::logfmt::LoadFormatTable(path, table, &error)) {
        Error(path + ": " + error);
        return false;
    }
    if (table->sectionCount == 0) {
        Error(path + ": no section " + kFormatSection + " (not a library with a format table)");
        return false;
    }
    if (table->sectionCount > 1) {
        Error(path + ": more than one section " + kFormatSection);
        return false;
    }
    if (!table->sectionHasContents) {
        Error(path + ": section " + kFormatSection + " has no contents in the file");
        return false;
    }
    if (!table->hasBuildId) {
        Error(path + ": no GNU build ID, so no logged line can be matched to it");
        return false;
    }
    return true;
}

int List(int argc, char **argv)
{
    if (argc != 1) {
        return UsageError("list takes one LIB");
    }
    FormatTable table;
    if (!LoadLibrary(argv[0], &table)) {
        return kExitTrouble;
    }
    std::printf("build identifier: %s\n", Identifier(table.identifier).c_str());
    std::printf("build ID: %s\n", osal::logfmt::HexBytes(table.buildId).c_str());
    for (const Format &f : osal::logfmt::ScanFormats(table.section)) {
        PrintFormat(f);
        if (!f.terminated) {
            Error(table.path + ": the format at " + Hex(f.offset) + " is not NUL-terminated");
        }
    }
    return kExitOk;
}

int Decode(int argc, char **argv)
{
    int i = 0;
    uint32_t identifier = 0;
    std::vector<std::string> paths;
    while (i < argc && !ParseBuildIdentifier(argv[i], &identifier)) {
        paths.emplace_back(argv[i++]);
    }
    if (paths.empty() || i == argc) {
        return UsageError("decode takes LIB... BUILDID OFFSET...");
    }
    i++;  // the build identifier
    std::vector<uint64_t> offsets;
    for (; i < argc; i++) {
        uint64_t offset = 0;
        if (!ParseOffset(argv[i], &offset)) {
            return UsageError(std::string("not an offset: '") + argv[i] + "'");
        }
        offsets.push_back(offset);
    }
    if (offsets.empty()) {
        return UsageError("decode takes LIB... BUILDID OFFSET...");
    }

    std::vector<FormatTable> tables(paths.size());
    bool loaded = true;
    for (size_t k = 0; k < paths.size(); k++) {
        loaded = LoadLibrary(paths[k], &tables[k]) && loaded;
    }
    if (!loaded) {
        return kExitTrouble;
    }
    const FormatTable *match = nullptr;
    for (const FormatTable &t : tables) {
        if (t.identifier != identifier) {
            continue;
        }
        if (match != nullptr && match->section != t.section) {
            Error("both " + match->path + " and " + t.path + " have build identifier " +
                  Identifier(identifier) + " but different formats; give only one of them");
            return kExitNotFound;
        }
        if (match == nullptr) {
            match = &t;
        }
    }
    if (match == nullptr) {
        std::string known;
        for (const FormatTable &t : tables) {
            known += (known.empty() ? "" : ", ") + t.path + " has " + Identifier(t.identifier);
        }
        Error("no library given has build identifier " + Identifier(identifier) + " (" + known + ")");
        return kExitNotFound;
    }

    const std::vector<Format> formats = osal::logfmt::ScanFormats(match->section);
    int status = kExitOk;
    for (uint64_t offset : offsets) {
        const osal::logfmt::LookupResult r =
            osal::logfmt::FindFormat(formats, match->section.size(), offset);
        switch (r.kind) {
            case Lookup::kFound:
                if (!formats[r.index].terminated) {
                    Error(match->path + ": the format at " + Hex(offset) + " is not NUL-terminated");
                    status = kExitNotFound;
                    break;
                }
                PrintFormat(formats[r.index]);
                break;
            case Lookup::kOutside:
                Error(match->path + ": offset " + Hex(offset) + " is outside the format section (" +
                      Hex(match->section.size()) + " bytes)");
                status = kExitNotFound;
                break;
            case Lookup::kInside:
                Error(match->path + ": offset " + Hex(offset) +
                      " does not start a format: it is inside the format at " +
                      Hex(formats[r.index].offset));
                status = kExitNotFound;
                break;
            case Lookup::kNotAFormat:
                Error(match->path + ": offset " + Hex(offset) +
                      " does not start a format: it is a NUL between formats");
                status = kExitNotFound;
                break;
        }
    }
    return status;
}

int Check(int argc, char **argv)
{
    if (argc != 1) {
        return UsageError("check takes one LIB");
    }
    const std::string path = argv[0];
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
                             (table.sectionHasContents ? "not plain data" : "no contents in the file"));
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
            std::string problem = CheckPrintfFormat(f.text);
            if (!problem.empty()) {
                faults.push_back("the format at " + Hex(f.offset) + " does not parse, " + problem +
                                 ": \"" + EscapeText(f.text) + "\"");
            }
        }
    }
    for (const std::string &fault : faults) {
        std::printf("%s: %s\n", path.c_str(), fault.c_str());
    }
    if (!faults.empty()) {
        std::printf("%s: %zu fault%s\n", path.c_str(), faults.size(), faults.size() == 1 ? "" : "s");
        return kExitNotFound;
    }
    std::printf("%s: %zu formats, no faults\n", path.c_str(), formatCount);
    return kExitOk;
}

int Run(int argc, char **argv)
{
    if (argc < 2) {
        return UsageError("no command given");
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "list") {
        return List(argc - 2, argv + 2);
    }
    if (command == "decode") {
        return Decode(argc - 2, argv + 2);
    }
    if (command == "check") {
        return Check(argc - 2, argv + 2);
    }
    return UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char **argv)
{
    // The only exception the standard containers throw here.
    try {
        int status = Run(argc, argv);
        if (std::fflush(stdout) != 0) {
            Error(std::string("cannot write the output: ") + std::strerror(errno));
            return kExitTrouble;
        }
        return status;
    } catch (const std::bad_alloc &) {
        Error("out of memory");
        return kExitTrouble;
    }
}
