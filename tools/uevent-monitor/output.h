// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_UEVENT_MONITOR_OUTPUT_H
#define OSAL_UEVENT_MONITOR_OUTPUT_H

// What the monitor writes for an event: text lines or a JSON line.

#include <cstdint>
#include <string>
#include <string_view>

#include "event.h"

namespace osal::monitor {

enum class Style {
    kHeader,      // the time, the header and the subsystem: one line
    kProperties,  // that line, each KEY=VALUE line, an empty line
    kJson,        // one JSON object on one line
};

// The output for `event`, received at `receivedUs` (microseconds of the wall
// clock since the epoch). Text starts with the time as the device log writes
// it, "MM-DD HH:MM:SS.mmm" in local time, so that it lines up with a log.
std::string FormatEvent(Style style, const Event &event, int64_t receivedUs);

// "MM-DD HH:MM:SS.mmm" of `us` (wall-clock microseconds) in local time.
std::string LogTime(int64_t us);

// `text` with bytes a terminal would act on (controls, C1 controls, bytes
// that are not UTF-8) and '\\' as \xNN.
std::string Printable(std::string_view text);

}  // namespace osal::monitor

#endif  // OSAL_UEVENT_MONITOR_OUTPUT_H
