// SPDX-License-Identifier: Apache-2.0
// The format section's strings as formats: the pure part of format_table.h,
// which needs no libelf (the fuzzer compiles it in).
#include <algorithm>
#include <cstring>
#include <utility>

#include "format_table.h"

namespace osal::logfmt {

std::vector<Format> ScanFormats(const std::vector<unsigned char> &section)
{
    std::vector<Format> formats;
    const auto *bytes = section.data();
    size_t pos = 0;
    while (pos < section.size()) {
        if (bytes[pos] == 0) {
            pos++;
            continue;
        }
        const void *nul = std::memchr(bytes + pos, 0, section.size() - pos);
        size_t end = nul != nullptr
                         ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - bytes)
                         : section.size();
        formats.push_back(Format{pos, std::string(bytes + pos, bytes + end), nul != nullptr});
        pos = end;
    }
    // A level string right before a format is that format's level.
    std::vector<Format> levelled;
    for (size_t i = 0; i < formats.size(); i++) {
        if (IsLevelString(formats[i]) && i + 1 < formats.size() && formats[i + 1].offset == formats[i].offset + 2) {
            formats[i + 1].level = static_cast<unsigned char>(formats[i].text[0]);
            continue;
        }
        levelled.push_back(std::move(formats[i]));
    }
    return levelled;
}

bool IsLevelString(const Format &f)
{
    return f.terminated && f.text.size() == 1 && f.text[0] >= 3 && f.text[0] <= 6;
}

LookupResult FindFormat(const std::vector<Format> &formats, uint64_t sectionSize, uint64_t offset)
{
    if (offset >= sectionSize) {
        return {Lookup::kOutside, 0};
    }
    // The last format starting at or before the offset.
    auto after = std::upper_bound(formats.begin(), formats.end(), offset,
                                  [](uint64_t o, const Format &f) { return o < f.offset; });
    if (after == formats.begin()) {
        return {Lookup::kNotAFormat, 0};
    }
    const size_t index = static_cast<size_t>(after - formats.begin()) - 1;
    const Format &f = formats[index];
    if (f.offset == offset) {
        return {Lookup::kFound, index};
    }
    if (offset < f.offset + f.text.size()) {
        return {Lookup::kInside, index};
    }
    return {Lookup::kNotAFormat, 0};
}

}  // namespace osal::logfmt
