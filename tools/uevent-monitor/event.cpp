// SPDX-License-Identifier: Apache-2.0
#include "event.h"

namespace osal::monitor {

// Splits a received uevent at its NUL bytes into views and decides whether a filter lets it
// through. ParseEvent fills the Event; Seqnum and Filter::Matches read it through Get, which scans
// the properties in order. Nothing is copied, so an Event may be used only while the received
// buffer is unchanged.
std::string_view Event::Get(std::string_view key) const
{
    for (const auto &p : properties) {
        if (p.first == key) {
            return p.second;
        }
    }
    return {};
}

std::optional<uint64_t> Event::Seqnum() const
{
    return ParseSeqnum(Get("SEQNUM"));
}

Event ParseEvent(std::string_view raw)
{
    Event event;
    event.raw = raw;
    size_t start = 0;
    bool first = true;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string_view::npos) {
            end = raw.size();
        }
        const std::string_view field = raw.substr(start, end - start);
        start = end + 1;
        // The first field is the header even when it is empty; later empty fields are dropped.
        if (first) {
            event.header = field;
            first = false;
            continue;
        }
        if (field.empty()) {
            continue;
        }
        const size_t eq = field.find('=');
        // Only the first '=' splits: "A=b=c" gives "A" and "b=c". A field without one becomes a
        // key with a null value.
        event.properties.emplace_back(field.substr(0, eq),
                                      eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1));
    }
    return event;
}

std::optional<uint64_t> ParseSeqnum(std::string_view text)
{
    // Twenty digits could exceed 64 bits.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit
    }
    return v;
}

bool Filter::Matches(const Event &event) const
{
    // An empty list accepts everything; otherwise one entry must match, and both lists must agree.
    bool subsystemOk = subsystems.empty();
    for (const SubsystemMatch &m : subsystems) {
        if (event.Get("SUBSYSTEM") == m.subsystem && (m.devtype.empty() || event.Get("DEVTYPE") == m.devtype)) {
            subsystemOk = true;
            break;
        }
    }
    bool actionOk = actions.empty();
    for (const std::string &a : actions) {
        if (event.Get("ACTION") == a) {
            actionOk = true;
            break;
        }
    }
    return subsystemOk && actionOk;
}

bool IsKnownAction(std::string_view action)
{
    for (const char *known : kActions) {
        if (action == known) {
            return true;
        }
    }
    return false;
}

}  // namespace osal::monitor
