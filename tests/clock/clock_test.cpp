// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <string>

#include "common/child.h"
#include "common/log_capture.h"
#include "osal/clock.h"
#include "clock/clock_internal.h"

namespace {

using osaltest::LogCapture;

int64_t RawMicros(clockid_t id)
{
    timespec ts{};
    EXPECT_EQ(clock_gettime(id, &ts), 0) << "clock " << id;
    return osal::internal::ToMicros(ts);
}

TEST(ClockTest, ToMicrosDropsNanosecondsBelowOneMicrosecond)
{
    struct Case {
        timespec ts;
        int64_t want;
    };
    const Case cases[] = {
        {{5, 1999}, 5000001},
        {{5, 999999999}, 5999999},
        {{0, 999}, 0},
        {{0, 0}, 0},
        // Seconds beyond 32 bits are multiplied in 64 bits.
        {{4102444800, 123456789}, 4102444800123456},
        // Before the epoch: the nanoseconds still count forward from tv_sec.
        {{-1, 500000000}, -500000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ts.tv_sec << " s " << c.ts.tv_nsec << " ns");
        EXPECT_EQ(osal::internal::ToMicros(c.ts), c.want);
    }
}

TEST(ClockTest, RefusedClockGivesMinusOneAndOneUntaggedError)
{
    // 99 and 16 lie beyond the kernel's clocks; 10 is a retired id.
    for (int id : {99, 16, 10}) {
        SCOPED_TRACE(testing::Message() << "clock id " << id);
        timespec probe{};
        ASSERT_NE(clock_gettime(id, &probe), 0) << "the kernel accepts this id";
        LogCapture log;
        EXPECT_EQ(osal::GetTimeByClockType(id), -1);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, osaltest::kLogError);
        EXPECT_FALSE(lines[0].tag.has_value());
        EXPECT_EQ(lines[0].fmt, "GetTimeByClockType failed! clockType: %d");
        EXPECT_EQ(lines[0].text, "GetTimeByClockType failed! clockType: " + std::to_string(id));
    }
}

// Each reading lies between two raw readings of the clock it names, taken
// just before and just after, so it is that clock, in microseconds.
TEST(ClockTest, EachReadingLiesBetweenRawReadingsOfItsClock)
{
    struct Case {
        const char *what;
        clockid_t id;
        int64_t (*read)();
    };
    static const Case cases[] = {
        {"GetTimeUs", CLOCK_REALTIME, &osal::GetTimeUs},
        {"GetTimeUsBoot", CLOCK_MONOTONIC, &osal::GetTimeUsBoot},
        {"GetTimeUsBootWithSuspend", CLOCK_BOOTTIME, &osal::GetTimeUsBootWithSuspend},
        {"CLOCK_REALTIME", CLOCK_REALTIME, [] { return osal::GetTimeByClockType(CLOCK_REALTIME); }},
        {"CLOCK_MONOTONIC", CLOCK_MONOTONIC, [] { return osal::GetTimeByClockType(CLOCK_MONOTONIC); }},
        {"CLOCK_BOOTTIME", CLOCK_BOOTTIME, [] { return osal::GetTimeByClockType(CLOCK_BOOTTIME); }},
        {"CLOCK_MONOTONIC_RAW", CLOCK_MONOTONIC_RAW,
         [] { return osal::GetTimeByClockType(CLOCK_MONOTONIC_RAW); }},
        {"CLOCK_REALTIME_COARSE", CLOCK_REALTIME_COARSE,
         [] { return osal::GetTimeByClockType(CLOCK_REALTIME_COARSE); }},
        {"CLOCK_MONOTONIC_COARSE", CLOCK_MONOTONIC_COARSE,
         [] { return osal::GetTimeByClockType(CLOCK_MONOTONIC_COARSE); }},
        {"CLOCK_TAI", CLOCK_TAI, [] { return osal::GetTimeByClockType(CLOCK_TAI); }},
        {"CLOCK_PROCESS_CPUTIME_ID", CLOCK_PROCESS_CPUTIME_ID,
         [] { return osal::GetTimeByClockType(CLOCK_PROCESS_CPUTIME_ID); }},
        {"CLOCK_THREAD_CPUTIME_ID", CLOCK_THREAD_CPUTIME_ID,
         [] { return osal::GetTimeByClockType(CLOCK_THREAD_CPUTIME_ID); }},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t before = RawMicros(c.id);
        const int64_t got = c.read();
        const int64_t after = RawMicros(c.id);
        EXPECT_LE(before, got);
        EXPECT_LE(got, after);
    }
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ClockTest, MonotonicAndBootReadingsNeverGoBack)
{
    for (auto read : {&osal::GetTimeUsBoot, &osal::GetTimeUsBootWithSuspend}) {
        int64_t last = read();
        ASSERT_GT(last, 0);
        for (int i = 0; i < 100000; i++) {
            const int64_t now = read();
            ASSERT_GE(now, last) << "after " << i << " readings";
            last = now;
        }
    }
}

// The bounds [s - b2, s - b1] of a boot reading s taken between monotonic
// readings b1 and b2 hold the true difference between the two clocks (give
// or take the microsecond each reading drops).
struct OffsetBounds {
    int64_t low;
    int64_t high;
};

OffsetBounds MeasureOffset()
{
    const int64_t b1 = osal::GetTimeUsBoot();
    const int64_t s = osal::GetTimeUsBootWithSuspend();
    const int64_t b2 = osal::GetTimeUsBoot();
    return {s - b2 - 1, s - b1 + 1};
}

TEST(ClockTest, BootMinusMonotonicStaysConstantWhileNothingSuspends)
{
    // Generous: nothing but a suspend moves the two clocks apart.
    constexpr int64_t kToleranceUs = 1000;
    const OffsetBounds first = MeasureOffset();
    // Let at least 50 ms pass on the monotonic clock.
    const int64_t until = osal::GetTimeUsBoot() + 50000;
    OffsetBounds last = first;
    while (osal::GetTimeUsBoot() < until) {
        last = MeasureOffset();
    }
    EXPECT_GE(first.high, 0);
    EXPECT_LE(std::max(first.low, last.low) - std::min(first.high, last.high), kToleranceUs)
        << "first [" << first.low << ", " << first.high << "], last [" << last.low << ", "
        << last.high << "]";
}

constexpr int64_t kAheadSeconds = 86400;

// Makes a time namespace for the children of the calling process, its boot
// clock kAheadSeconds ahead; false when this machine does not allow it.
bool EnterTimeNamespaceForChildren()
{
    if (unshare(CLONE_NEWTIME) != 0) {
        return false;
    }
    std::ofstream offsets("/proc/self/timens_offsets");
    offsets << "boottime " << kAheadSeconds << " 0\n";
    offsets.close();
    return offsets.good();
}

// Whether a time namespace can be made here, tried in a throwaway child.
bool TimeNamespacesAvailable()
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(EnterTimeNamespaceForChildren() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// In a time namespace whose boot clock runs a day ahead of its monotonic
// clock, the named readings must follow their own clocks: GetTimeUsBoot stays
// with CLOCK_MONOTONIC and only GetTimeUsBootWithSuspend includes the day.
// (Where nothing has suspended, the two clocks agree and cannot be told apart.)
TEST(ClockTest, BootReadingExcludesWhatOnlyTheBootClockCounts)
{
    if (!TimeNamespacesAvailable()) {
        GTEST_SKIP() << "no time namespace can be made here (kernel or rights)";
    }
    OSAL_EXPECT_IN_CHILD({
        ASSERT_TRUE(EnterTimeNamespaceForChildren());
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        struct Readings {
            int64_t monoBefore, bootBefore;
            int64_t timeUsBoot, withSuspend, byClockType;
            int64_t bootAfter, monoAfter;
        };
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            // In the namespace: read, hand the readings up, leave at once.
            Readings r{};
            r.monoBefore = RawMicros(CLOCK_MONOTONIC);
            r.bootBefore = RawMicros(CLOCK_BOOTTIME);
            r.timeUsBoot = osal::GetTimeUsBoot();
            r.withSuspend = osal::GetTimeUsBootWithSuspend();
            r.byClockType = osal::GetTimeByClockType(CLOCK_BOOTTIME);
            r.bootAfter = RawMicros(CLOCK_BOOTTIME);
            r.monoAfter = RawMicros(CLOCK_MONOTONIC);
            _exit(write(pipeFds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
        }
        close(pipeFds[1]);
        Readings r{};
        const ssize_t got = read(pipeFds[0], &r, sizeof r);
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof r));
        // The namespace is in effect: the raw boot clock runs a day ahead.
        ASSERT_GE(r.bootBefore - r.monoBefore, kAheadSeconds * 1000000 - 1);
        EXPECT_GE(r.timeUsBoot, r.monoBefore);
        EXPECT_LE(r.timeUsBoot, r.monoAfter);
        EXPECT_GE(r.withSuspend, r.bootBefore);
        EXPECT_LE(r.withSuspend, r.bootAfter);
        EXPECT_GE(r.byClockType, r.bootBefore);
        EXPECT_LE(r.byClockType, r.bootAfter);
    });
}

}  // namespace
