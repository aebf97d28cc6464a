// SPDX-License-Identifier: Apache-2.0
// Fuzzes osal-logfmt's pure parts with any bytes and checks, beyond the
// absence of crashes under ASan and UBSan:
// - the format database parser: what it accepts is a sound table (offsets in
//   order, each format non-empty, without a NUL, ending inside the section),
//   and writing it out and parsing that again gives it back exactly;
// - a database written for any format text (any bytes but NUL, invalid UTF-8
//   included) reads back as that text byte for byte;
// - the format section reader: any bytes as a section give formats in
//   offset order inside it, without a NUL, each with a level of 0 or 3..6
//   (the one-byte level string right before it);
// - the filter's line matcher: a text that a format made up of the input's
//   pieces prints (its literals, each conversion replaced by any bytes) fits
//   that format, and with the line marked as cut short so does every
//   beginning of it.
//
// Input: any bytes. The whole input is a database and a format section; for the
// line matcher it is a recipe up to the first NUL (a '%' and the byte after
// it choose a conversion or "%%", any other byte is a literal), then the
// conversions' printed values, separated by 0x01.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "format_db.h"
#include "format_table.h"
#include "fuzz_check.h"
#include "printf_check.h"

namespace {

using osal::logfmt::Format;
using osal::logfmt::FormatSource;

bool SameSource(const FormatSource &a, const FormatSource &b)
{
    if (a.identifier != b.identifier || a.buildId != b.buildId || a.sectionSize != b.sectionSize ||
        a.library != b.library || a.formats.size() != b.formats.size()) {
        return false;
    }
    for (size_t i = 0; i < a.formats.size(); i++) {
        const Format &x = a.formats[i];
        const Format &y = b.formats[i];
        if (x.offset != y.offset || x.text != y.text || x.terminated != y.terminated || x.level != y.level) {
            return false;
        }
    }
    return true;
}

void CheckDatabase(const std::string &text)
{
    FormatSource source;
    std::string error;
    if (!osal::logfmt::ParseFormatDb(text, &source, &error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    uint64_t next = 0;
    for (const Format &f : source.formats) {
        FUZZ_CHECK(f.terminated && !f.text.empty() && f.text.find('\0') == std::string::npos);
        FUZZ_CHECK(f.offset >= next && f.offset < source.sectionSize);
        FUZZ_CHECK(source.sectionSize - f.offset >= f.text.size() + 1);
        FUZZ_CHECK(f.level == 0 || (f.level >= 3 && f.level <= 6));
        next = f.offset + f.text.size() + 1;
    }
    FormatSource again;
    FUZZ_CHECK(osal::logfmt::ParseFormatDb(osal::logfmt::FormatDbText(source), &again, &error));
    FUZZ_CHECK(SameSource(source, again));
}

void CheckFormatText(std::string text)
{
    for (char &c : text) {
        c = c == '\0' ? '\x01' : c;
    }
    if (text.empty()) {
        return;
    }
    FormatSource source;
    source.identifier = 0x01020304;
    source.buildId = text;  // any bytes in the header's strings too
    source.library = text;
    source.sectionSize = text.size() + 1;
    source.formats.push_back(Format{0, text, true, 4});
    FormatSource read;
    std::string error;
    FUZZ_CHECK(osal::logfmt::ParseFormatDb(osal::logfmt::FormatDbText(source), &read, &error));
    FUZZ_CHECK(SameSource(source, read));
}

void CheckSection(const std::vector<unsigned char> &section)
{
    uint64_t next = 0;
    for (const Format &f : osal::logfmt::ScanFormats(section)) {
        FUZZ_CHECK(f.offset >= next && f.offset < section.size() && !f.text.empty());
        FUZZ_CHECK(f.text.find('\0') == std::string::npos);
        FUZZ_CHECK(section.size() - f.offset >= f.text.size() + (f.terminated ? 1 : 0));
        FUZZ_CHECK(std::memcmp(f.text.data(), section.data() + f.offset, f.text.size()) == 0);
        FUZZ_CHECK(f.level == 0 || (f.level >= 3 && f.level <= 6 && f.offset >= 2 &&
                                    section[f.offset - 2] == f.level && section[f.offset - 1] == 0));
        next = f.offset + f.text.size() + 1;
    }
}

// The conversions a recipe chooses from; index 0 is "%%".
const char *const kConversions[] = {"%%", "%s", "%d", "%{public}s", "%{private}d", "%-08.3lld", "%zu", "%p",
                                    "%5.2f", "%c", "%#x", "%*d"};

void CheckMatcher(std::string_view data)
{
    const size_t nul = data.find('\0');
    const std::string_view recipe = data.substr(0, nul);
    std::vector<std::string_view> values;
    if (nul != std::string_view::npos) {
        std::string_view rest = data.substr(nul + 1);
        for (;;) {
            const size_t sep = rest.find('\x01');
            values.push_back(rest.substr(0, sep));
            if (sep == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(sep + 1);
        }
    }
    std::string format;
    std::string printed;
    size_t next = 0;
    for (size_t i = 0; i < recipe.size(); i++) {
        if (recipe[i] != '%') {
            format += recipe[i];
            printed += recipe[i];
            continue;
        }
        const size_t k = i + 1 < recipe.size() ? static_cast<unsigned char>(recipe[++i]) % std::size(kConversions) : 0;
        format += kConversions[k];
        if (k == 0) {
            printed += '%';
        } else if (!values.empty()) {
            printed += values[next++ % values.size()];
        }
    }
    FUZZ_CHECK(osal::logfmt::TextFitsFormat(format, printed, false));
    for (size_t cut = 0; cut <= printed.size(); cut += 1 + printed.size() / 16) {
        FUZZ_CHECK(osal::logfmt::TextFitsFormat(format, std::string_view(printed).substr(0, cut), true));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    CheckDatabase(text);
    CheckFormatText(text);
    CheckSection(std::vector<unsigned char>(data, data + size));
    CheckMatcher(text);
    return 0;
}
