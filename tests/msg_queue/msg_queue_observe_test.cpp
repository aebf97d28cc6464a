// SPDX-License-Identifier: Apache-2.0
// What a queue tells about itself: its counters and histograms, its late and
// slow lines, its stuck-handler watch and its trace slices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/faults.h"
#include "common/log_capture.h"
#include "common/sync.h"
#include "msg_queue/queue_observe.h"
#include "osal/msg_queue.h"

namespace {

using namespace std::chrono_literals;
using osaltest::LogCapture;
using osaltest::LogLine;
using osaltest::kLogError;
using osaltest::kLogWarn;
using osal::internal::DurationBucket;
using osal::internal::kSlowLinesPerSecond;
using osal::internal::kStatBuckets;

constexpr uint64_t kFar = 3600ull * 1000000000ull;  // an hour: due only when a test says so
constexpr uint64_t kMs = 1000000ull;

// Counts its deliveries; runs `onHandle` on the worker first.
class Handler : public osal::MsgHandlerBase {
public:
    explicit Handler(std::function<void()> onHandle = {}) : mOnHandle(std::move(onHandle)) {}
    void HandleMsg(const uint64_t &) override
    {
        workerTid = osal::GetTid();
        if (mOnHandle) {
            mOnHandle();
        }
        handled.Add();
    }
    void NotifyFinished() override { finished++; }

    osaltest::Counter handled;
    std::atomic<int> finished{0};
    std::atomic<int> workerTid{-1};

private:
    std::function<void()> mOnHandle;
};

// A handler that holds the worker inside HandleMsg until Release.
class Gate : public osal::MsgHandlerBase {
public:
    void HandleMsg(const uint64_t &) override
    {
        entered.Set();
        mRelease.Wait(60s);
    }
    void NotifyFinished() override {}
    void Release() { mRelease.Set(); }

    osaltest::Event entered;

private:
    osaltest::Event mRelease;
};

osal::MsgQueueStats Stats(const osal::MsgQueue &queue)
{
    osal::MsgQueueStats s{};
    queue.GetStats(s);
    return s;
}

uint64_t Sum(const uint64_t (&buckets)[osal::MsgQueueStats::kBuckets])
{
    uint64_t n = 0;
    for (uint64_t b : buckets) {
        n += b;
    }
    return n;
}

// The first bucket at or above which every count of `buckets` lies, or -1
// for an empty histogram.
int Lowest(const uint64_t (&buckets)[osal::MsgQueueStats::kBuckets])
{
    for (int i = 0; i < osal::MsgQueueStats::kBuckets; i++) {
        if (buckets[i] != 0) {
            return i;
        }
    }
    return -1;
}

// Counts at bucket `k` and above.
uint64_t AtOrAbove(const uint64_t (&buckets)[osal::MsgQueueStats::kBuckets], int k)
{
    uint64_t n = 0;
    for (int i = k; i < osal::MsgQueueStats::kBuckets; i++) {
        n += buckets[i];
    }
    return n;
}

// Waits until `capture` has counted `n` lines, for at most `limit`.
bool WaitForLines(const LogCapture &capture, size_t n, std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (capture.Count() < n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<std::string> TextsContaining(const LogCapture &capture, const std::string &part)
{
    std::vector<std::string> found;
    for (const std::string &text : capture.Texts()) {
        if (text.find(part) != std::string::npos) {
            found.push_back(text);
        }
    }
    return found;
}

std::string Address(const void *p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

TEST(MsgQueueObserveInternalTest, DurationsFallIntoLog2MicrosecondBuckets)
{
    struct Case {
        uint64_t ns;
        int bucket;
    };
    const Case cases[] = {
        {0, 0},
        {999, 0},
        {1000, 1},
        {1999, 1},
        {2000, 2},
        {3999, 2},
        {4000, 3},
        {1000000, 10},          // 1 ms: [512, 1024) us
        {(1ull << 20) * 1000 - 1, kStatBuckets - 2},
        {(1ull << 20) * 1000, kStatBuckets - 1},  // about 1.05 s
        {~0ull, kStatBuckets - 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DurationBucket(c.ns), c.bucket) << c.ns << " ns";
    }
}

TEST(MsgQueueObserveInternalTest, SlowLinesAreLimitedPerSecondAndTheLeftOutAreToldOnce)
{
    struct Step {
        uint64_t atNs;
        bool admitted;
        uint64_t suppressed;
    };
    const uint64_t s = 1000000000ull;
    std::vector<Step> steps;
    for (uint32_t i = 0; i < kSlowLinesPerSecond; i++) {
        steps.push_back({5 * s + i, true, 0});  // the window begins with its first line
    }
    steps.push_back({5 * s + 100, false, 0});
    steps.push_back({6 * s - 1, false, 0});      // still the same second
    steps.push_back({6 * s, true, 2});           // a second later: the two left out are told
    steps.push_back({6 * s + 1, true, 0});       // and only once
    steps.push_back({60 * s, true, 0});          // nothing left out meanwhile
    osal::internal::SlowLineLimit limit;
    for (size_t i = 0; i < steps.size(); i++) {
        uint64_t suppressed = 99;
        EXPECT_EQ(limit.Admit(steps[i].atNs, &suppressed), steps[i].admitted) << "step " << i;
        EXPECT_EQ(suppressed, steps[i].suppressed) << "step " << i;
    }
}

TEST(MsgQueueObserveInternalTest, TraceLinesHaveTheTextFormOfTraceMarkers)
{
    char line[128];
    const void *handler = reinterpret_cast<const void *>(0x1234);
    ASSERT_GT(osal::internal::FormatTraceBegin(line, sizeof(line), 42, "audio", handler, 2500000), 0u);
    EXPECT_EQ(std::string(line), "B|42|audio " + Address(handler) + "|lateness_us=2500\n");
    osal::internal::FormatTraceEnd(line, sizeof(line), 42);
    EXPECT_EQ(std::string(line), "E|42\n");
    osal::internal::FormatTraceCounter(line, sizeof(line), 42, "audio", 7);
    EXPECT_EQ(std::string(line), "C|42|audio pending|7\n");
    // Cut, never unterminated.
    char small[8];
    const char *volatile name = "audio";  // not a constant: the cut is what is tested
    EXPECT_EQ(osal::internal::FormatTraceBegin(small, sizeof(small), 42, name, handler, 0), 7u);
    EXPECT_EQ(std::string(small), "B|42|au");
}

// The figures after a known sequence of queue, remove, refuse, deliver and
// stop, and after a reset.
TEST(MsgQueueObserveTest, CountersFollowAKnownSequence)
{
    LogCapture capture;  // the refusals' lines
    osal::MsgQueue queue;
    Handler a;
    Handler b;
    EXPECT_EQ(queue.QueueMsg(&a, 0), -38);       // not started
    EXPECT_EQ(queue.QueueMsg(nullptr, 0), -38);  // null handler
    osal::MsgQueueStats s = Stats(queue);
    EXPECT_EQ(s.refusedNoSys, 2u);
    EXPECT_EQ(s.queued, 0u);

    ASSERT_EQ(queue.Start("observed", osal::Thread::kPriorityDefault), 0);
    Gate gate;
    ASSERT_EQ(queue.QueueMsg(&gate, 0), 0);
    ASSERT_TRUE(gate.entered.Wait());
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(queue.QueueMsg(&a, kFar), 0);
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(queue.QueueMsg(&b, kFar), 0);
    }
    s = Stats(queue);
    EXPECT_EQ(s.queued, 6u);
    EXPECT_EQ(s.delivered, 1u);  // the gate, still in its HandleMsg
    EXPECT_EQ(s.pending, 5u);
    EXPECT_EQ(s.peakPending, 5u);

    queue.RemoveMsg(&a);
    s = Stats(queue);
    EXPECT_EQ(s.removed, 3u);
    EXPECT_EQ(s.pending, 2u);
    EXPECT_EQ(s.peakPending, 5u);

    queue.ResetStats();
    s = Stats(queue);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.removed, 0u);
    EXPECT_EQ(s.refusedNoSys, 0u);
    EXPECT_EQ(s.delivered, 0u);
    EXPECT_EQ(Sum(s.lateness), 0u);
    EXPECT_EQ(s.pending, 2u);      // what is pending stays
    EXPECT_EQ(s.peakPending, 2u);  // the peak starts from it

    ASSERT_EQ(queue.QueueMsg(&a, 0), 0);  // due at once, behind the gate
    gate.Release();
    ASSERT_TRUE(a.handled.WaitFor(1));
    queue.Stop();
    EXPECT_EQ(queue.QueueMsg(&a, 0), -38);
    s = Stats(queue);
    EXPECT_EQ(s.queued, 1u);
    EXPECT_EQ(s.delivered, 1u);
    EXPECT_EQ(s.dropped, 2u);  // b's two
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.peakPending, 3u);
    EXPECT_EQ(s.refusedNoSys, 1u);
    EXPECT_EQ(s.refusedNoMem, 0u);
    EXPECT_EQ(b.finished.load(), 2);
    // Each delivery begun since the reset has its lateness; run times are a
    // sample (see the next tests).
    EXPECT_EQ(Sum(s.lateness), 1u);
    EXPECT_LE(Sum(s.handleTime), 2u);
}

TEST(MsgQueueObserveTest, RefusalsForLackOfMemoryAreCounted)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("refusing", osal::Thread::kPriorityDefault), 0);
    Handler h;
    uint64_t refused = 0;
    uint64_t queued = 0;
    // A queue allocates only when it grows: fail each next allocation until
    // one message has been refused, whatever its storage.
    for (int i = 0; i < 100000 && refused == 0; i++) {
        osaltest::FailAllocationAt(1);
        const int r = queue.QueueMsg(&h, kFar);
        osaltest::FailAllocationAt(0);
        if (r == -12) {
            refused++;
        } else {
            ASSERT_EQ(r, 0);
            queued++;
        }
    }
    ASSERT_EQ(refused, 1u) << "no allocation fault reached the queue";
    const osal::MsgQueueStats s = Stats(queue);
    EXPECT_EQ(s.refusedNoMem, refused);
    EXPECT_EQ(s.queued, queued);
    EXPECT_EQ(s.pending, queued);
    queue.Stop();
}

// A message held behind a busy worker for at least `hold` is at least that
// late; a HandleMsg that sleeps for `run` ran at least that long. Only lower
// bounds: the machine may add any delay.
TEST(MsgQueueObserveTest, HistogramsHoldAtLeastTheKnownLatenessAndRunTime)
{
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("histogram", osal::Thread::kPriorityDefault), 0);
    queue.SetSlowThresholds(0, kFar);  // a slow-HandleMsg threshold times every delivery
    Gate gate;
    Handler slow([] { std::this_thread::sleep_for(3ms); });
    ASSERT_EQ(queue.QueueMsg(&gate, 0), 0);
    ASSERT_TRUE(gate.entered.Wait());
    queue.ResetStats();  // the gate's own lateness is not known
    ASSERT_EQ(queue.QueueMsg(&slow, 0), 0);
    std::this_thread::sleep_for(5ms);  // how late the message will be, at least
    gate.Release();
    ASSERT_TRUE(slow.handled.WaitFor(1));
    queue.Stop();
    const osal::MsgQueueStats s = Stats(queue);
    EXPECT_EQ(Sum(s.lateness), 1u);
    EXPECT_GE(Lowest(s.lateness), DurationBucket(5 * kMs));
    // The gate's HandleMsg ended after the reset: its run time is counted.
    EXPECT_EQ(Sum(s.handleTime), 2u);
    EXPECT_EQ(AtOrAbove(s.handleTime, DurationBucket(3 * kMs)), 2u);  // the gate was held 5 ms
}

// With nothing turned on, one delivery in eight is timed: a clock reading
// per delivery would cost a busy queue much of its speed.
TEST(MsgQueueObserveTest, WithNothingOnOneDeliveryInEightIsTimed)
{
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("sampled", osal::Thread::kPriorityDefault), 0);
    Handler h;
    for (uint32_t i = 0; i < 3 * osal::internal::kTimedEvery + 1; i++) {
        ASSERT_EQ(queue.QueueMsg(&h, 0), 0);
    }
    ASSERT_TRUE(h.handled.WaitFor(3 * osal::internal::kTimedEvery + 1));
    queue.Stop();
    const osal::MsgQueueStats s = Stats(queue);
    EXPECT_EQ(Sum(s.lateness), 3 * osal::internal::kTimedEvery + 1);  // every delivery
    EXPECT_EQ(Sum(s.handleTime), 3u);
}

// Thresholds of 0 (off), one far above what happens, and one below it: only
// the last writes lines, one per offending message, naming the queue, the
// handler and its due time.
TEST(MsgQueueObserveTest, LateAndSlowMessagesAreLoggedOnlyPastTheirThreshold)
{
    struct Case {
        const char *what;
        uint64_t lateNs;
        uint64_t handleNs;
        size_t lateLines;
        size_t slowLines;
    };
    const Case cases[] = {
        {"both off", 0, 0, 0, 0},
        {"both far above", kFar, kFar, 0, 0},
        {"late below", 1 * kMs, 0, 1, 0},
        // The gate ran long too, but it began before the threshold was set
        // (a queue's first delivery is not one of its sampled ones): untimed.
        {"slow below", 0, 1 * kMs, 0, 1},
        {"both below", 1 * kMs, 1 * kMs, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        osal::MsgQueue queue;
        ASSERT_EQ(queue.Start("thresholds", osal::Thread::kPriorityDefault), 0);
        Gate gate;
        Handler slow([] { std::this_thread::sleep_for(3ms); });
        ASSERT_EQ(queue.QueueMsg(&gate, 0), 0);
        ASSERT_TRUE(gate.entered.Wait());
        queue.SetSlowThresholds(c.lateNs, c.handleNs);
        LogCapture capture;
        ASSERT_EQ(queue.QueueMsg(&slow, 0), 0);
        std::this_thread::sleep_for(5ms);  // late by 5 ms at least
        gate.Release();
        ASSERT_TRUE(slow.handled.WaitFor(1));
        queue.Stop();
        const auto late = TextsContaining(capture, "us late");
        const auto ran = TextsContaining(capture, "ran HandleMsg for");
        EXPECT_EQ(late.size(), c.lateLines);
        EXPECT_EQ(ran.size(), c.slowLines);
        if (!late.empty()) {
            EXPECT_NE(late[0].find("MsgProcessor: queue thresholds, handler " + Address(&slow) + " due at "),
                      std::string::npos)
                << late[0];
        }
        for (const LogLine &line : capture.Lines()) {
            EXPECT_EQ(line.level, kLogWarn) << line.text;
            EXPECT_EQ(line.tag, std::optional<std::string>("MsgQueue"));
        }
    }
}

TEST(MsgQueueObserveTest, LateLinesAreLimitedPerSecondThenTheLeftOutAreCounted)
{
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("limited", osal::Thread::kPriorityDefault), 0);
    Gate gate;
    Handler h;
    LogCapture capture;
    ASSERT_EQ(queue.QueueMsg(&gate, 0), 0);
    ASSERT_TRUE(gate.entered.Wait());
    queue.SetSlowThresholds(1 * kMs, 0);  // from here: the gate's own lateness is not known
    const int extra = 5;
    for (uint32_t i = 0; i < kSlowLinesPerSecond + extra; i++) {
        ASSERT_EQ(queue.QueueMsg(&h, 0), 0);
    }
    std::this_thread::sleep_for(5ms);  // each is late by 5 ms at least
    gate.Release();
    ASSERT_TRUE(h.handled.WaitFor(kSlowLinesPerSecond + extra));
    EXPECT_EQ(TextsContaining(capture, "us late").size(), kSlowLinesPerSecond);
    EXPECT_TRUE(TextsContaining(capture, "left out of the log").empty());
    // A second later the next late message tells how many were left out.
    std::this_thread::sleep_for(1100ms);
    queue.SetSlowThresholds(0, 0);
    Gate second;
    ASSERT_EQ(queue.QueueMsg(&second, 0), 0);
    ASSERT_TRUE(second.entered.Wait());
    queue.SetSlowThresholds(1 * kMs, 0);
    ASSERT_EQ(queue.QueueMsg(&h, 0), 0);
    std::this_thread::sleep_for(5ms);
    second.Release();
    ASSERT_TRUE(h.handled.WaitFor(kSlowLinesPerSecond + extra + 1));
    queue.Stop();
    const auto told = TextsContaining(capture, "left out of the log");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "MsgProcessor: queue limited, 5 more late or slow messages left out of the log");
    EXPECT_EQ(TextsContaining(capture, "us late").size(), kSlowLinesPerSecond + 1);
}

TEST(MsgQueueObserveTest, AStuckHandlerIsReportedOnceWhileItRuns)
{
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("stuck", osal::Thread::kPriorityDefault), 0);
    LogCapture capture([](const PlatformLogRecord &r) {
        return std::strstr(r.text, "has been in HandleMsg") != nullptr ? 0 : LogCapture::kIgnore;
    });
    ASSERT_EQ(queue.WatchStuckHandlers(20 * kMs), 0);
    Gate gate;
    ASSERT_EQ(queue.QueueMsg(&gate, 0), 0);
    ASSERT_TRUE(gate.entered.Wait());
    ASSERT_TRUE(WaitForLines(capture, 1)) << "no line while the handler was stuck";
    // Many more looks of the watch while the same HandleMsg still runs.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(capture.Count(), 1u);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kLogError);
    EXPECT_NE(lines[0].text.find("MsgProcessor: queue stuck, handler " + Address(&gate) +
                                 " has been in HandleMsg for "),
              std::string::npos)
        << lines[0].text;
    gate.Release();
    // A delivery that ends in time is not reported.
    Handler quick;
    ASSERT_EQ(queue.QueueMsg(&quick, 0), 0);
    ASSERT_TRUE(quick.handled.WaitFor(1));
    EXPECT_EQ(queue.WatchStuckHandlers(0), 0);
    queue.Stop();
    EXPECT_EQ(capture.Count(), 1u);
}

// A queue destroyed with its watch running ends the watch with it.
TEST(MsgQueueObserveTest, TheWatchEndsWithTheQueue)
{
    for (bool started : {false, true}) {
        osal::MsgQueue queue;
        if (started) {
            ASSERT_EQ(queue.Start("watched", osal::Thread::kPriorityDefault), 0);
        }
        ASSERT_EQ(queue.WatchStuckHandlers(1 * kMs), 0);
        ASSERT_EQ(queue.WatchStuckHandlers(2 * kMs), 0);  // a new limit, the same watch
    }
}

// Reads every line of the file behind `fd` from its start.
std::vector<std::string> LinesOf(int fd)
{
    std::vector<std::string> lines;
    std::string all;
    char chunk[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, chunk, sizeof(chunk), at)) > 0) {
        all.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every delivery: a counter line, then its slice, begun and ended, in order.
void ExpectSlices(const std::vector<std::string> &marks, const std::string &queueName,
                  const std::vector<const void *> &handlers)
{
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(marks.size(), 3 * handlers.size());
    for (size_t i = 0; i < handlers.size(); i++) {
        std::string counter = "C|";
        counter.append(pid).append("|").append(queueName).append(" pending|");
        std::string begin = "B|";
        begin.append(pid).append("|").append(queueName).append(" ").append(Address(handlers[i]));
        begin.append("|lateness_us=");
        EXPECT_EQ(marks[3 * i].rfind(counter, 0), 0u) << marks[3 * i];
        EXPECT_EQ(marks[3 * i + 1].rfind(begin, 0), 0u) << marks[3 * i + 1];
        EXPECT_EQ(marks[3 * i + 2], "E|" + pid);
    }
}

TEST(MsgQueueObserveTest, DeliveriesWriteWellNestedSlicesToTheTraceDescriptor)
{
    const int fd = memfd_create("trace", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("traced", osal::Thread::kPriorityDefault), 0);
    Handler before;
    ASSERT_EQ(queue.QueueMsg(&before, 0), 0);
    ASSERT_TRUE(before.handled.WaitFor(1));  // tracing off: nothing written

    ASSERT_EQ(osal::MsgQueue::SetTraceFd(fd), 0);
    Handler a;
    Handler b;
    ASSERT_EQ(queue.QueueMsg(&a, 0), 0);
    ASSERT_EQ(queue.QueueMsg(&b, 0), 0);
    ASSERT_TRUE(b.handled.WaitFor(1));
    ASSERT_EQ(osal::MsgQueue::SetTraceFd(-1), 0);
    Handler after;
    ASSERT_EQ(queue.QueueMsg(&after, 0), 0);
    ASSERT_TRUE(after.handled.WaitFor(1));
    queue.Stop();
    ExpectSlices(LinesOf(fd), "traced", {&a, &b});
    EXPECT_EQ(close(fd), 0);  // the library keeps a duplicate of its own, closed by -1
}

TEST(MsgQueueObserveTest, ADescriptorThatCannotBeDuplicatedIsRefused)
{
    EXPECT_EQ(osal::MsgQueue::SetTraceFd(1 << 30), -1);
}

// The kernel's own trace buffer, in a tracefs instance of the test's own:
// every slice on the worker's thread.
TEST(MsgQueueObserveTest, SlicesReachTheKernelTraceOnTheWorkersThread)
{
    const std::string root = "/sys/kernel/tracing";
    struct stat st {};
    if (geteuid() != 0 || stat((root + "/instances").c_str(), &st) != 0) {
        GTEST_SKIP() << "tracefs needs root and " << root << "/instances";
    }
    const std::string dir = root + "/instances/osal-queue-test-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
    // Tracing off and the instance gone however the test ends.
    struct Instance {
        const std::string &dir;
        ~Instance()
        {
            (void)osal::MsgQueue::SetTraceFd(-1);
            EXPECT_EQ(rmdir(dir.c_str()), 0) << dir << ": " << std::strerror(errno);
        }
    } instance{dir};
    const int fd = open((dir + "/trace_marker").c_str(), O_WRONLY | O_CLOEXEC);
    const int traced = fd >= 0 ? osal::MsgQueue::SetTraceFd(fd) : -1;
    if (fd >= 0) {
        (void)close(fd);  // the library keeps a duplicate
    }
    ASSERT_EQ(traced, 0) << dir << "/trace_marker: " << std::strerror(errno);
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("kernel-traced", osal::Thread::kPriorityDefault), 0);
    std::vector<Handler> handlers(3);
    std::vector<const void *> addresses;
    for (Handler &h : handlers) {
        ASSERT_EQ(queue.QueueMsg(&h, 0), 0);
        addresses.push_back(&h);
    }
    ASSERT_TRUE(handlers.back().handled.WaitFor(1));
    ASSERT_EQ(osal::MsgQueue::SetTraceFd(-1), 0);
    const int tid = handlers.back().workerTid.load();
    queue.Stop();

    std::ifstream trace(dir + "/trace");
    std::vector<std::string> marks;
    // "<comm>-<tid> [cpu] <flags> <time>: tracing_mark_write: <text>"
    const std::regex line(R"(^\s*.+-(\d+)\s+\[\d+\].*tracing_mark_write: (.*)$)");
    for (std::string text; std::getline(trace, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            EXPECT_EQ(std::stoi(m[1]), tid) << text;
            marks.push_back(m[2]);
        }
    }
    trace.close();
    ExpectSlices(marks, "kernel-traced", addresses);
}

}  // namespace
