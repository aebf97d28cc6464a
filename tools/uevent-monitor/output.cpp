// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <cstdio>
#include <ctime>

#include "json_text.h"

namespace osal::monitor {

// Turns one received event into the text the monitor writes for it. FormatEvent picks the form:
// JSON is left whole to Json, while both text styles share a first line built with LogTime and
// Printable, to which kProperties adds the properties. No state is kept between calls, and each
// result ends with its own newline.
std::string LogTime(int64_t us)
{
    // Rounds down for times before the epoch too, where plain division would round toward zero, so
    // that ms stays within 0..999: -1 gives second -1 and 999 ms.
    const int64_t seconds = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
    const auto ms = static_cast<int>((us - seconds * 1000000) / 1000);
    const auto t = static_cast<time_t>(seconds);
    tm local{};
    (void)localtime_r(&t, &local);  // a zero time still reads as a time
    char text[32];
    (void)std::snprintf(text, sizeof(text), "%02d-%02d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec, ms);  // always fits
    return text;
}

std::string Printable(std::string_view text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = osal::tools::Utf8SequenceLength(text, i);
        // U+0080..U+009F are encoded as C2 80..C2 9F; testing n first keeps the read of the second
        // byte inside the text.
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        // The backslash is escaped as well, so that a literal \x1b in the input comes out as
        // \x5cx1b and cannot be taken for an escaped byte.
        if (n == 0 || c1 || c < 0x20 || c == 0x7f || c == '\\') {
            char hex[8];
            (void)std::snprintf(hex, sizeof(hex), "\\x%02x", c);  // always fits
            out += hex;
            // Moves on by one byte only: the second byte of a C1 control is then judged alone, so
            // U+0085 becomes \xc2\x85.
            i++;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

std::string Json(const Event &event, int64_t receivedUs)
{
    std::string out = "{\"time_us\":" + std::to_string(receivedUs) +
                      ",\"header\":" + osal::tools::JsonString(event.header);
    for (const char *key : {"ACTION", "DEVPATH", "SUBSYSTEM", "DEVTYPE"}) {
        std::string name = key;
        for (char &c : name) {
            // Holds for A-Z only; a key with an underscore or digit would be garbled here.
            c = static_cast<char>(c - 'A' + 'a');
        }
        const std::string_view value = event.Get(key);
        // Tests the pointer, not the length: an empty value that has a pointer is written as "",
        // not null.
        out += ",\"" + name + "\":" + (value.data() != nullptr ? osal::tools::JsonString(value) : "null");
    }
    const std::optional<uint64_t> seqnum = event.Seqnum();
    out += ",\"seqnum\":" + (seqnum ? std::to_string(*seqnum) : std::string("null"));
    out += ",\"properties\":{";
    bool first = true;
    for (const auto &p : event.properties) {
        out += (first ? "" : ",") + osal::tools::JsonString(p.first) + ":" + osal::tools::JsonString(p.second);
        first = false;
    }
    out += "},\"raw\":" + osal::tools::JsonString(event.raw) + "}\n";
    return out;
}

}  // namespace

std::string FormatEvent(Style style, const Event &event, int64_t receivedUs)
{
    if (style == Style::kJson) {
        return Json(event, receivedUs);
    }
    std::string out = LogTime(receivedUs) + " " + Printable(event.header);
    const std::string_view subsystem = event.Get("SUBSYSTEM");
    const std::string_view devtype = event.Get("DEVTYPE");
    // A device type without a subsystem is left out of this line; block with partition gives "
    // (block/partition)".
    if (!subsystem.empty()) {
        out += " (" + Printable(subsystem) + (devtype.empty() ? "" : "/" + Printable(devtype)) + ")";
    }
    out += "\n";
    if (style == Style::kProperties) {
        for (const auto &p : event.properties) {
            out += Printable(p.first) + "=" + Printable(p.second) + "\n";
        }
        out += "\n";
    }
    return out;
}

}  // namespace osal::monitor
