// SPDX-License-Identifier: Apache-2.0
// osal-uevent-monitor's loss accounting and output, without a socket: events
// and the counters the kernel would give are fed in as a script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "event.h"
#include "loss.h"
#include "output.h"

namespace {

using osal::monitor::Filter;
using osal::monitor::LossCounters;
using osal::monitor::Session;

// One thing that happens to the monitor.
struct Input {
    // Decides which of the other fields the test reads. For kIdle no report is taken at all, so
    // its `report` must be "".
    enum Kind { kEvent, kIdle, kSettle } kind;
    uint64_t seqnum;        // kEvent: its SEQNUM, 0 none
    const char *subsystem;  // kEvent
    const char *action;     // kEvent
    // Running totals since the session began, not increases: Idle(3), Ev(11, 5), Ev(20, 6) is a
    // loss of 6, not 14. A drop count of -1 stands for one that cannot be read; then a rise in the
    // overflow count alone tells of a loss, without a number.
    LossCounters counters;  // read right after
    uint64_t kernelSeqnum;  // kSettle: the kernel's count of events sent
    bool shown;             // kEvent: expected to be shown
    const char *report;     // the loss line expected, "" none
};

// Expects the event to be shown, so it suits only cases whose filter lets "net" and "change"
// through; the others use Other.
Input Ev(uint64_t seqnum, long long drops, const char *report = "", uint64_t overflows = 0)
{
    return {Input::kEvent, seqnum, "net", "change", {drops, overflows}, 0, true, report};
}

// An event of another subsystem or action than Ev's, with `shown` expected.
Input Other(uint64_t seqnum, const char *subsystem, const char *action, long long drops, bool shown,
            const char *report = "")
{
    return {Input::kEvent, seqnum, subsystem, action, {drops, 0}, 0, shown, report};
}

// A look at the counters with no event to go with it. What it finds shows up in the report of a
// later Ev, Other or Settle.
Input Idle(long long drops, uint64_t overflows = 0)
{
    return {Input::kIdle, 0, "", "", {drops, overflows}, 0, false, ""};
}

// `kernelSeqnum` ends the hint when no later event does: after Ev(10, 0) and Idle(4), Settle(4,
// 14) expects the range 11 to 14.
Input Settle(long long drops, uint64_t kernelSeqnum, const char *report, uint64_t overflows = 0)
{
    return {Input::kSettle, 0, "", "", {drops, overflows}, kernelSeqnum, false, report};
}

// Builds the message as the kernel lays it out: a header, then NAME=value strings, each ended by a
// NUL.
std::string Message(const Input &in)
{
    std::string m = std::string(in.action) + "@/devices/test";
    // Added as a char: a "\0" literal would append nothing, since it reads as an empty C string.
    m += '\0';
    m += "ACTION=" + std::string(in.action);
    m += '\0';
    m += "SUBSYSTEM=" + std::string(in.subsystem);
    m += '\0';
    if (in.seqnum != 0) {
        m += "SEQNUM=" + std::to_string(in.seqnum);
        m += '\0';
    }
    return m;
}

// The number lost comes from the drop count and the range from the SEQNUMs around it, so the two
// need not agree: after Ev(10, 0), Idle(2), Ev(12, 2) reports 2 events among 11 to 11, while
// Ev(10, 0), Ev(20, 0) reports nothing despite the gap.
TEST(UeventMonitorLossTest, LossesComeFromTheKernelsCountsAndTheGapAroundThemIsTheHint)
{
    struct Case {
        const char *name;
        Filter filter;
        std::vector<Input> inputs;
    };
    const Filter all;
    // The order of inputs matters, as a loss waits for the gap that places it. In Ev(10, 0),
    // Ev(11, 1), Ev(12, 1), Ev(14, 1) the count rises to 1 with 11, but 11 and 12 follow on
    // without a gap, so both were queued before the drop. 14 skips 13, and only there is the loss
    // reported.
    const Case cases[] = {
        {"consecutive events, nothing dropped", all, {Ev(10, 0), Ev(11, 0), Ev(12, 0), Settle(0, 12, "")}},
        {"a gap while the drop count did not rise: another namespace's events",
         all,
         {Ev(10, 0), Ev(20, 0), Idle(0), Ev(21, 0), Settle(0, 30, "")}},
        {"drops, then a consecutive event: the queued ones come first; a gap of one settles",
         all,
         {Ev(10, 0), Ev(11, 1), Ev(12, 1), Ev(14, 1, "1 event lost: the receive buffer overflowed; among SEQNUM 13 to 13"),
          Ev(15, 1), Settle(1, 15, "")}},
        {"a gap of n",
         all,
         {Ev(100, 0), Ev(101, 7), Ev(109, 7, "7 events lost: the receive buffer overflowed; among SEQNUM 102 to 108")}},
        {"drops seen over several reads count together, up to the event that settles them",
         all,
         {Ev(10, 0), Idle(3), Ev(11, 5), Ev(20, 6, "6 events lost: the receive buffer overflowed; among SEQNUM 12 to 19"),
          Ev(21, 6), Settle(6, 21, "")}},
        {"settled with no later event: the kernel's count ends the hint, and counts as seen",
         all,
         {Ev(10, 0), Idle(4), Settle(4, 14, "4 events lost: the receive buffer overflowed; among SEQNUM 11 to 14"),
          Idle(6), Ev(18, 6, "2 events lost: the receive buffer overflowed; among SEQNUM 15 to 17")}},
        {"settled with nothing pending: no line, and the state stays",
         all,
         {Ev(10, 0), Settle(0, 40, ""), Idle(2), Ev(12, 2, "2 events lost: the receive buffer overflowed; among SEQNUM 11 to 11")}},
        {"drops before the first event: no earlier SEQNUM bounds them",
         all,
         {Idle(3), Ev(50, 3), Settle(3, 50, "3 events lost: the receive buffer overflowed")}},
        {"an event without SEQNUM neither settles nor moves the hint",
         all,
         {Ev(10, 0), Idle(2), Ev(0, 2), Ev(13, 2, "2 events lost: the receive buffer overflowed; among SEQNUM 11 to 12")}},
        {"an overflow mark where the drop count cannot be read",
         all,
         {Ev(10, -1), Idle(-1, 1),
          Ev(12, -1, "events lost: the receive buffer overflowed (how many is not known); among SEQNUM 11 to 11", 1)}},
        {"events filtered out by subsystem still count as received",
         Filter{{{"block", ""}}, {}},
         {Other(10, "net", "change", 0, false), Other(11, "net", "change", 2, false),
          Other(12, "block", "change", 2, true), Other(13, "net", "change", 2, false),
          Other(16, "net", "change", 2, false, "2 events lost: the receive buffer overflowed; among SEQNUM 14 to 15")}},
        {"events filtered out by action still count as received",
         Filter{{}, {"add"}},
         {Other(10, "net", "change", 0, false), Other(11, "net", "add", 0, true), Other(12, "net", "change", 1, false),
          Other(14, "net", "change", 1, false, "1 event lost: the receive buffer overflowed; among SEQNUM 13 to 13")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, starting from zero counts: its state carries over from
        // input to input but not between cases.
        Session session(c.filter, LossCounters{0, 0});
        for (size_t i = 0; i < c.inputs.size(); i++) {
            const Input &in = c.inputs[i];
            SCOPED_TRACE("input " + std::to_string(i));
            std::optional<osal::monitor::LossReport> report;
            if (in.kind == Input::kEvent) {
                const std::string message = Message(in);
                const Session::Step step = session.Take(message, in.counters);
                // Checked apart from the loss: an event that the filter hides can still bring a
                // report, as SEQNUM 16 does in the subsystem case.
                EXPECT_EQ(step.shown, in.shown);
                report = step.loss;
            } else if (in.kind == Input::kIdle) {
                session.Loss().Observe(in.counters);
            } else {
                report = session.Loss().Settle(in.counters, in.kernelSeqnum);
            }
            // Compared after every input, with "" for no report, so a line that comes too early,
            // or a second time, fails too.
            EXPECT_EQ(report ? osal::monitor::FormatLoss(*report) : "", in.report);
        }
    }
}

// The receive time is passed in, so the expected texts can be exact. The last check takes -1000
// microseconds, which is 999 ms into the second before the epoch, not a negative millisecond.
TEST(UeventMonitorLossTest, EventsShowTheirReceiveTimeAsTheDeviceLogDoes)
{
    // A fixed zone, so that the local time is known.
    const char *zone = std::getenv("TZ");
    // Copied before setenv, which may invalidate the text that getenv points to; afterwards `zone`
    // is only compared with null.
    const std::string saved = zone != nullptr ? zone : "";
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    // Makes the C library take up the new TZ; localtime_r need not do so by itself.
    tzset();
    std::string m = "change@/devices/virtual/net/lo";
    m += '\0';
    m += "ACTION=change";
    m += '\0';
    m += "SUBSYSTEM=net";
    m += '\0';
    m += "SEQNUM=4711";
    m += '\0';
    const osal::monitor::Event event = osal::monitor::ParseEvent(m);
    // 2026-12-22 13:02:31.123456 UTC.
    const int64_t us = 1797944551123456LL;
    struct Case {
        osal::monitor::Style style;
        const char *text;
    };
    const Case cases[] = {
        {osal::monitor::Style::kHeader, "12-22 13:02:31.123 change@/devices/virtual/net/lo (net)\n"},
        {osal::monitor::Style::kProperties,
         "12-22 13:02:31.123 change@/devices/virtual/net/lo (net)\nACTION=change\nSUBSYSTEM=net\nSEQNUM=4711\n\n"},
        {osal::monitor::Style::kJson,
         "{\"time_us\":1797944551123456,\"header\":\"change@/devices/virtual/net/lo\",\"action\":\"change\","
         "\"devpath\":null,\"subsystem\":\"net\",\"devtype\":null,\"seqnum\":4711,\"properties\":{\"ACTION\":"
         "\"change\",\"SUBSYSTEM\":\"net\",\"SEQNUM\":\"4711\"},\"raw\":\"change@/devices/virtual/net/lo\\u0000"
         "ACTION=change\\u0000SUBSYSTEM=net\\u0000SEQNUM=4711\\u0000\"}\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(osal::monitor::FormatEvent(c.style, event, us), c.text);
    }
    // Before the epoch the milliseconds still count up within their second.
    EXPECT_EQ(osal::monitor::LogTime(-1000), "12-31 23:59:59.999");
    // Other tests in this process share the environment. `zone` tells a TZ that was unset from one
    // set to nothing, which `saved` alone cannot.
    if (zone != nullptr) {
        (void)setenv("TZ", saved.c_str(), 1);
    } else {
        (void)unsetenv("TZ");
    }
    tzset();
}

}  // namespace
