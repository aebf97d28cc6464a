// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_ALLOC_SWEEP_H
#define OSAL_TESTS_ALLOC_SWEEP_H

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/faults.h"
#include "common/log_capture.h"

namespace osaltest {

// No public call allocates anywhere near this often.
constexpr long kMaxSweepRuns = 2000;

// What a failed run may log: at most `maxLines` error lines, each with one of
// `texts` (any text when it is empty).
struct LineRule {
    size_t maxLines;
    std::vector<std::string> texts;
};

inline void ExpectLinesWithin(const LogCapture &log, const LineRule &rule)
{
    const std::vector<LogLine> lines = log.Lines();
    EXPECT_LE(log.Count(), rule.maxLines) << "lines logged";
    for (const LogLine &line : lines) {
        EXPECT_EQ(line.level, kLogError) << line.text;
        if (!rule.texts.empty()) {
            bool known = false;
            for (const std::string &text : rule.texts) {
                known = known || line.text == text;
            }
            EXPECT_TRUE(known) << "unexpected line \"" << line.text << "\"";
        }
    }
}

// One sweep: the call, and what is checked after each run.
struct SweepCase {
    LineRule lines;                    // what a failed run may log
    std::function<void()> call;        // runs with the fault armed
    std::function<void(long)> failed;  // checks a failed run n
    std::function<void()> succeeded;   // checks the run without a fault, cleans up
    long held = 0;  // blocks a failed run may leave in its object (a name copy), freed with it
    long only = 0;  // > 0: only allocations 1 .. only fail (each must be met); no succeeded()
};

// Runs the call with allocation n = 1, 2, ... failing until a run meets no
// fault. After each failed run: nothing thrown, no block left allocated
// (LiveAllocations, every block of the malloc family, operator new's
// included) beyond `held`, the lines within the rule, then `failed(n)`. The
// run without a fault goes to `succeeded()`. Returns the number of failed
// runs. With `only`, the sweep ends after that many failed runs instead.
// Needs allocation faults (OSAL_REQUIRE_ALLOC_FAULTS) and `log` made before
// the sweep.
inline long Sweep(LogCapture &log, const SweepCase &sweep)
{
    const bool fatalBefore = testing::Test::HasFatalFailure();
    const long last = sweep.only > 0 ? sweep.only : kMaxSweepRuns;
    long liveAtStart = 0;
    for (long n = 1; n <= last; n++) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
        log.Clear();
        bool threw = false;
        const long live = LiveAllocations();
        if (n == 1) {
            liveAtStart = live;
        }
        FailAllocationAt(n);
        try {
            sweep.call();
        } catch (...) {
            threw = true;
        }
        const bool hit = AllocationFaultHit();
        FailAllocationAt(0);
        const long now = LiveAllocations();
        EXPECT_FALSE(threw) << "an exception left the library";
        if (!hit) {
            if (sweep.only > 0) {
                ADD_FAILURE() << "the call made only " << n - 1 << " allocations";
            } else {
                sweep.succeeded();
            }
            return n - 1;
        }
        if (sweep.held == 0) {
            EXPECT_EQ(now - live, 0) << "blocks left allocated by the failed call";
        } else {
            EXPECT_GE(now - liveAtStart, 0);
            EXPECT_LE(now - liveAtStart, sweep.held) << "blocks left allocated by the failed calls";
        }
        ExpectLinesWithin(log, sweep.lines);
        sweep.failed(n);
        if (!fatalBefore && testing::Test::HasFatalFailure()) {
            return n;
        }
    }
    if (sweep.only == 0) {
        ADD_FAILURE() << "the call still met the fault after " << kMaxSweepRuns << " runs";
    }
    return last;
}

}  // namespace osaltest

#endif  // OSAL_TESTS_ALLOC_SWEEP_H
