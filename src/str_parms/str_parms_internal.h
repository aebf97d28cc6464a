// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_STR_PARMS_INTERNAL_H
#define OSAL_STR_PARMS_INTERNAL_H

// Pure helpers of the parameter sets: the text parser, the printer and the
// number reading. No logging, no OS; never installed.

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace osal::internal {

// Keys in unsigned byte order, a key before every longer key it begins
// (std::string compares through char_traits, which orders as unsigned char).
// std::less<> lets lookups take a std::string_view without building a string.
using StrParmsMap = std::map<std::string, std::string, std::less<>>;

// Size of every text buffer of the module: the printed text, the numeric
// formatting and reading buffers. A printed text has at most 255 characters.
constexpr size_t kStrParmsBufSize = 256;

// Calls `entry(key, value)` for each entry of parameter text in pair-list
// form, in text order. Runs of ';' separate segments, and no segment is empty
// (as strtok_r splits at ";"). In a segment, leading '=' are skipped; the key
// runs up to the next '=' or the segment's end; the value is everything after
// that one '=' (empty when there is none). A segment of nothing but '='
// yields no entry.
template <typename Entry>
void ForEachPair(std::string_view text, Entry &&entry)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    while (p != end) {
        if (*p == ';') {
            ++p;
            continue;
        }
        const auto *segEnd = static_cast<const char *>(std::memchr(p, ';', end - p));
        if (segEnd == nullptr) {
            segEnd = end;
        }
        const char *key = p;
        while (key != segEnd && *key == '=') {
            ++key;
        }
        if (key != segEnd) {
            const auto *eq = static_cast<const char *>(std::memchr(key, '=', segEnd - key));
            if (eq == nullptr) {
                entry(std::string_view(key, segEnd - key), std::string_view());
            } else {
                entry(std::string_view(key, eq - key), std::string_view(eq + 1, segEnd - eq - 1));
            }
        }
        p = segEnd;
    }
}

// Sets `key` to `value`, inserting the key where it is absent. Throws
// std::bad_alloc when memory runs out, and then leaves the map as it was.
inline void StoreEntry(StrParmsMap &map, std::string_view key, std::string_view value)
{
    // Keys arriving in ascending order (as in printed text) go straight to the end.
    auto hint = map.end();
    if (!map.empty() && !(map.rbegin()->first < key)) {
        hint = map.lower_bound(key);
        if (hint != map.end() && hint->first == key) {
            hint->second.assign(value.data(), value.size());
            return;
        }
    }
    map.emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(key),
                     std::forward_as_tuple(value));
}

// Writes the printed text of `map` (entries as key "=" value, joined by ";",
// in map order) into `out`, NUL-terminated, and returns its length. A text of
// kStrParmsBufSize characters or more is cut to exactly kStrParmsBufSize, so
// that it still does not fit a buffer of kStrParmsBufSize bytes.
inline size_t PrintText(const StrParmsMap &map, char (&out)[kStrParmsBufSize + 1])
{
    constexpr size_t cap = kStrParmsBufSize;
    size_t n = 0;
    auto put = [&](const char *s, size_t len) {
        const size_t k = len < cap - n ? len : cap - n;
        std::memcpy(out + n, s, k);
        n += k;
        return n < cap;
    };
    bool first = true;
    for (const auto &entry : map) {
        if (!first && !put(";", 1)) {
            break;
        }
        first = false;
        if (!put(entry.first.data(), entry.first.size()) || !put("=", 1) ||
            !put(entry.second.data(), entry.second.size())) {
            break;
        }
    }
    out[n] = '\0';
    return n;
}

// The integer that `text` begins with, read as atoi reads it (leading white
// space, an optional sign, decimal digits up to the first other character, 0
// when there are none); beyond the int range, INT_MAX or INT_MIN.
inline int ReadInt(const char *text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// The number that `text` begins with, read as atof reads it, rounded to the
// nearest float.
inline float ReadFloat(const char *text)
{
    return static_cast<float>(std::strtod(text, nullptr));
}

}  // namespace osal::internal

#endif  // OSAL_STR_PARMS_INTERNAL_H
