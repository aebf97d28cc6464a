// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TOOLS_JSON_TEXT_H
#define OSAL_TOOLS_JSON_TEXT_H

// JSON strings that keep any bytes exactly, for the tools' JSON output.
//
// Valid UTF-8 is written as it is, '"', '\\' and control characters as JSON
// escapes (NUL as \u0000), and each byte that is not part of valid UTF-8 as
// the lone surrogate \udcXX, XX being the byte (0x80..0xff): the convention
// that Python calls "surrogateescape", so that
//   json.loads(line)["raw"].encode("utf-8", "surrogateescape")
// gives back the original bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace osal::tools {

// The length of the valid UTF-8 sequence at `i` of `t` (1 for ASCII), or 0.
inline size_t Utf8SequenceLength(std::string_view t, size_t i)
{
    const auto lead = static_cast<unsigned char>(t[i]);
    if (lead < 0x80) {
        return 1;
    }
    size_t n = 0;
    unsigned long cp = 0;
    unsigned long min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (t.size() - i < n) {
        return 0;
    }
    for (size_t k = 1; k < n; k++) {
        const auto c = static_cast<unsigned char>(t[i + k]);
        if ((c & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// `bytes` as a JSON string, quotes included.
inline std::string JsonString(std::string_view bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    out += "\\u00";
                    out += kDigits[c >> 4];
                    out += kDigits[c & 15];
                    break;
            }
            i++;
        } else {
            const size_t n = Utf8SequenceLength(bytes, i);
            if (n == 0) {
                out += "\\udc";
                out += kDigits[c >> 4];
                out += kDigits[c & 15];
                i++;
            } else {
                out.append(bytes.substr(i, n));
                i += n;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace osal::tools

#endif  // OSAL_TOOLS_JSON_TEXT_H
