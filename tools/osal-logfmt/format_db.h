// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TOOLS_FORMAT_DB_H
#define OSAL_TOOLS_FORMAT_DB_H

// Format databases: the format table of one build of libosal.so as a text
// file, so that a host can decode the logs of many builds without keeping
// their binaries. One file per build identifier, named
// "osal-formats-0x<identifier>.jsonl", in JSON lines (one object a line):
//
//   {"osal_log_formats":1,"identifier":"0x02ef8d4d","build_id":"4d8def02...",
//    "section_size":1800,"library":"libosal.so"}
//   {"identifier":"0x02ef8d4d","offset":0,"level":"warning","format":"%s: ThreadName can't be empty."}
//   ...
//
// The first line describes the build; each further line is one format, in
// offset order, with the level it is logged at ("debug", "info", "warning",
// "error") where the library records it. Strings follow tools/common/json_text.h (bytes that are not
// UTF-8 as \udcXX). Readers ignore keys they do not know.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "format_table.h"

namespace osal::logfmt {

// The formats of one build, from a library file or a database.
struct FormatSource {
    std::string origin;        // the file they came from
    uint32_t identifier = 0;
    std::string buildId;       // hexadecimal; empty when not known
    uint64_t sectionSize = 0;  // of the format section
    std::vector<Format> formats;  // offset order, all terminated
    std::string library;       // the library's file name, for the reader
};

inline constexpr int kFormatDbVersion = 1;

// "osal-formats-0x<8 hex digits>.jsonl".
std::string FormatDbFileName(uint32_t identifier);

// The database text of `source`: the header line, then one line per format.
std::string FormatDbText(const FormatSource &source);

// One format line, as the database and `list --json` write it.
std::string FormatDbLine(uint32_t identifier, const Format &format);

// Parses database text. Returns false with "line N: reason" in `*error` when
// it is not a database of this version or any line is corrupt: bad JSON, a
// missing or wrong field, another identifier, offsets out of order or past
// the section, a format holding a NUL or reaching past the section.
bool ParseFormatDb(const std::string &text, FormatSource *source, std::string *error);

// Reads and parses the database file at `path`.
bool LoadFormatDb(const std::string &path, FormatSource *source, std::string *error);

// Every "*.jsonl" file of folder `dir`, in name order. False with the first
// file's fault ("<path>: line N: reason") when any cannot be read.
bool LoadFormatDbFolder(const std::string &dir, std::vector<FormatSource> *sources,
                        std::string *error);

}  // namespace osal::logfmt

#endif  // OSAL_TOOLS_FORMAT_DB_H
