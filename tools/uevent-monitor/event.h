// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_UEVENT_MONITOR_EVENT_H
#define OSAL_UEVENT_MONITOR_EVENT_H

// A received uevent read as fields, and the filters that choose which events
// are shown. Pure: no system calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace osal::monitor {

// One event: the header ("action@devpath"), then KEY=VALUE fields, each
// ended by NUL. The views point into the received bytes.
struct Event {
    std::string_view raw;
    std::string_view header;
    std::vector<std::pair<std::string_view, std::string_view>> properties;

    // The value of the first property `key`; a null view when there is none.
    std::string_view Get(std::string_view key) const;
    // SEQNUM as a number, when the event has one made of 1 to 19 digits.
    std::optional<uint64_t> Seqnum() const;
};

Event ParseEvent(std::string_view raw);

// `text` as a decimal number of 1 to 19 digits (no sign, no blanks).
std::optional<uint64_t> ParseSeqnum(std::string_view text);

// A subsystem filter: SUBSYSTEM, or SUBSYSTEM/DEVTYPE.
struct SubsystemMatch {
    std::string subsystem;
    std::string devtype;  // empty: any
};

// The events to show: one of the subsystems (any when none is given) and one
// of the actions (any when none is given).
struct Filter {
    std::vector<SubsystemMatch> subsystems;
    std::vector<std::string> actions;

    bool Matches(const Event &event) const;
};

// The actions the kernel sends, in its order.
inline constexpr const char *kActions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};

bool IsKnownAction(std::string_view action);

}  // namespace osal::monitor

#endif  // OSAL_UEVENT_MONITOR_EVENT_H
