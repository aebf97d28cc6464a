// SPDX-License-Identifier: Apache-2.0
// Allocation-failure sweeps over every public call that allocates. For
// n = 1, 2, ... the n-th allocation of the calling thread fails, until a run
// of the call meets no fault. After each failed run the call must have given
// its failure result, logged no more than its lines, left its object as it
// was, thrown nothing, and left no block allocated (the interposer counts
// the live blocks of the whole process); the last run must have succeeded.
// Runs wherever the interposer reaches both malloc and operator new: release
// builds on glibc, and valgrind with scripts/valgrind-run.sh, where memcheck
// also watches every failure path for invalid accesses and leaks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/alloc_sweep.h"
#include "common/child.h"
#include "common/faults.h"
#include "common/log_capture.h"
#include "common/str_parms_text.h"
#include "common/sync.h"
#include "osal/backtrace.h"
#include "osal/clock.h"
#include "osal/memfd.h"
#include "osal/msg_queue.h"
#include "osal/str_parms.h"
#include "osal/thread.h"
#include "osal/uevent.h"

namespace {

using osaltest::kLogError;
using osaltest::LogCapture;
using osaltest::LogLine;

// Skips where faults cannot reach the library, and makes gtest build what it
// keeps for good on the thread's first trace, so that no baseline counts it.
// (The C++ runtime's per-thread exception state is made by the interposer
// before the thread's first reading.)
class AllocSweepTest : public testing::Test {
protected:
    void SetUp() override
    {
        OSAL_REQUIRE_ALLOC_FAULTS();
        SCOPED_TRACE("warming up");
    }
};

using osaltest::LineRule;
using osaltest::Printed;
using osaltest::Sweep;
using osaltest::SweepCase;

// --------------------------------------------------------- parameter strings

TEST_F(AllocSweepTest, ParameterSetsAreMadeWholeOrNotAtAll)
{
    const std::string key(40, 'k');
    const std::string value(60, 'v');
    struct Case {
        const char *what;
        const char *text;  // null: StrParmsCreate
    };
    // Long keys and values need blocks of their own; a later key replaces an
    // earlier one; empty, "="-only and bare entries.
    const std::string pairs = key + "=" + value + ";b=2;;==;" + key + "=" + value + value + ";a=" +
                              value + ";c;" + key + "x=";
    const std::string bare = key + ";" + value;
    const Case cases[] = {{"StrParmsCreate", nullptr},
                          {"StrParmsCreateStr of pairs", pairs.c_str()},
                          {"StrParmsCreateStr of a bare key", bare.c_str()},
                          {"StrParmsCreateStr of a short text", "a=1"}};
    const std::vector<std::string> noSet = {"StrParms memory allocation failure",
                                            "StrParmsCreateStr: str_parms is null"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        std::string want;
        {
            StrParms *reference = c.text != nullptr ? StrParmsCreateStr(c.text) : StrParmsCreate();
            ASSERT_NE(reference, nullptr);
            want = Printed(reference);
            StrParmsDestroy(reference);
        }
        StrParms *parms = nullptr;
        SweepCase sweep;
        sweep.lines = {2, {noSet[0], noSet[1], "StrParmsCreateStr: out of memory"}};
        sweep.call = [&] { parms = c.text != nullptr ? StrParmsCreateStr(c.text) : StrParmsCreate(); };
        sweep.failed = [&](long n) {
            EXPECT_EQ(parms, nullptr);
            if (parms != nullptr) {
                StrParmsDestroy(parms);
                parms = nullptr;
            }
            // The set itself comes first, and its two lines come together.
            const std::vector<std::string> texts = log.Texts();
            if (c.text == nullptr) {
                EXPECT_EQ(texts, std::vector<std::string>{noSet[0]});
            } else if (n == 1) {
                EXPECT_EQ(texts, noSet);
            } else {
                EXPECT_EQ(texts, std::vector<std::string>{"StrParmsCreateStr: out of memory"});
            }
        };
        sweep.succeeded = [&] {
            ASSERT_NE(parms, nullptr);
            EXPECT_EQ(Printed(parms), want);
            StrParmsDestroy(parms);
        };
        EXPECT_GE(Sweep(log, sweep), 1);
    }
}

TEST_F(AllocSweepTest, PrintingFailsWholeAndLeavesTheSet)
{
    StrParms *parms = StrParmsCreateStr("a=1;bb=22;ccc=333");
    ASSERT_NE(parms, nullptr);
    const std::string before = Printed(parms);
    LogCapture log;
    char *text = nullptr;
    SweepCase sweep;
    sweep.lines = {1, {"StrParmsToStr: malloc failed"}};
    sweep.call = [&] { text = StrParmsToStr(parms); };
    sweep.failed = [&](long) {
        EXPECT_EQ(text, nullptr);
        std::free(text);
        EXPECT_EQ(log.Count(), 1u);
        EXPECT_EQ(Printed(parms), before);
    };
    sweep.succeeded = [&] {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, before.c_str());
        std::free(text);
    };
    EXPECT_EQ(Sweep(log, sweep), 1) << "one buffer";
    StrParmsDestroy(parms);
}

TEST_F(AllocSweepTest, AddingFailsWithMinus22AndLeavesTheSetAsItWas)
{
    const std::string key(40, 'k');
    const std::string value(60, 'v');
    const std::string longer = value + value;
    const std::string newKey = key + "2";
    const std::string text = "a=1;" + key + "=" + value;
    struct Case {
        const char *what;
        const char *initial;
        std::function<int(StrParms *)> add;
    };
    const std::vector<Case> cases = {
        {"a new long key", text.c_str(),
         [&](StrParms *p) { return StrParmsAddStr(p, newKey.c_str(), value.c_str()); }},
        {"a long value for a short key", text.c_str(),
         [&](StrParms *p) { return StrParmsAddStr(p, "a", value.c_str()); }},
        {"a longer value for a long key", text.c_str(),
         [&](StrParms *p) { return StrParmsAddStr(p, key.c_str(), longer.c_str()); }},
        {"the first entry", "",
         [&](StrParms *p) { return StrParmsAddStr(p, newKey.c_str(), value.c_str()); }},
        {"an int", text.c_str(), [&](StrParms *p) { return StrParmsAddInt(p, newKey.c_str(), -5); }},
        {"a float", text.c_str(), [&](StrParms *p) { return StrParmsAddFloat(p, newKey.c_str(), 2.5f); }},
    };
    LogCapture log;  // first: the default destination's first line allocates for good
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const long baseline = osaltest::LiveAllocations();
        {
            StrParms *parms = StrParmsCreateStr(c.initial);
            ASSERT_NE(parms, nullptr);
            const std::string before = Printed(parms);
            int result = 0;
            SweepCase sweep;
            sweep.lines = {1, {"StrParmsAddStr: out of memory"}};
            sweep.call = [&] { result = c.add(parms); };
            sweep.failed = [&](long) {
                EXPECT_EQ(result, -22);
                EXPECT_EQ(log.Count(), 1u);
                EXPECT_EQ(Printed(parms), before);
            };
            sweep.succeeded = [&] {
                EXPECT_EQ(result, 0);
                EXPECT_NE(Printed(parms), before);
            };
            EXPECT_GE(Sweep(log, sweep), 1);
            StrParmsDestroy(parms);
        }
        EXPECT_EQ(osaltest::LiveAllocations(), baseline) << "blocks left after destroying the set";
    }
}

// ---------------------------------------------------------------- backtraces

constexpr int kMaxFrames = 20;

void FreeTrace(char **trace)
{
    if (trace == nullptr) {
        return;
    }
    for (int i = 0; i < kMaxFrames; i++) {
        std::free(trace[i]);
    }
    std::free(trace);
}

// The lines GetBacktraceStr may log when memory runs out: its own, or the
// one for an unwinder that could not be loaded.
LineRule BacktraceStrRule()
{
    LineRule rule{1, {"GetBacktraceStr: calloc trace failed", "dlopen libunwind.z.so fail!"}};
    for (int i = 0; i < kMaxFrames; i++) {
        rule.texts.push_back("GetBacktraceStr: calloc trace[" + std::to_string(i) + "] failed");
    }
    return rule;
}

// How one first use with allocation n failing went, as the exit code of the
// process it ran in.
enum FirstUse : int {
    kFailedThenLoaded = 0,  // failure result, its line, no leak; the next call succeeded
    kNoFault = 1,           // the call met no fault and succeeded: the sweep is over
    kAbsorbed = 2,          // the fault hit the dynamic linker, which did without the block
    kFailedForGood = 3,     // as kFailedThenLoaded, but the next call failed cleanly too
    kLinkerAborted = 4,     // the dynamic linker ended the process (see below)
    kBroken = 5,            // anything else (printed on standard error)
};

// What glibc's dlopen prints before it ends the process with status 127 when
// it cannot grow the thread-local-storage tables for a library it has
// already committed to loading (libunwind has thread-local data): no caller
// can handle this one.
constexpr const char *kLinkerAbort = "cannot allocate memory for thread-local data: ABORT";

// One backtrace function under test: `capture` calls it and tells whether it
// succeeded, releasing what it returned.
struct FirstUseCase {
    const char *what;
    LineRule lines;
    std::function<bool()> capture;
};

// Whether `log` holds exactly one error line, one of `rule`'s texts.
bool OneKnownLine(const LogCapture &log, const LineRule &rule)
{
    const std::vector<LogLine> lines = log.Lines();
    if (log.Count() != 1 || lines.size() != 1 || lines[0].level != kLogError) {
        return false;
    }
    for (const std::string &text : rule.texts) {
        if (lines[0].text == text) {
            return true;
        }
    }
    return false;
}

// Where a forked run writes the blocks it left, before it exits with its outcome.
int gReportFd = -1;

[[noreturn]] void Report(FirstUse outcome, long n, const char *what, long blocks,
                         const LogCapture &log)
{
    if (outcome == kBroken) {
        const std::vector<std::string> texts = log.Texts();
        std::fprintf(stderr, "allocation %ld: %s; %ld blocks left, %zu lines, first \"%s\"\n", n, what,
                     blocks, log.Count(), texts.empty() ? "" : texts[0].c_str());
    }
    (void)!write(gReportFd, &blocks, sizeof(blocks));  // a short write shows in the parent
    _exit(outcome);
}

// The first use with allocation n failing (none for n = 0) and, after a
// failure, the calls that follow, in this (forked) process; reports how it
// went. `loadedBlocks` is what a first use without a fault leaves: the
// dynamic linker's record of the loaded unwinder.
[[noreturn]] void FirstUseInThisProcess(const FirstUseCase &c, long n, long loadedBlocks)
{
    LogCapture log;
    const long live = osaltest::LiveAllocations();
    osaltest::FailAllocationAt(n);
    const bool ok = c.capture();
    const bool hit = osaltest::AllocationFaultHit();
    osaltest::FailAllocationAt(0);
    if (!hit) {
        Report(ok ? kNoFault : kBroken, n, "no fault met, and the call failed",
               osaltest::LiveAllocations() - live, log);
    }
    if (ok) {
        Report(kAbsorbed, n, "", osaltest::LiveAllocations() - live, log);
    }
    if (!OneKnownLine(log, c.lines)) {
        Report(kBroken, n, "the failure logged other lines", osaltest::LiveAllocations() - live, log);
    }
    // The next call tries again. Then the process must hold what one call
    // without a fault leaves, nothing more: the failed call leaked nothing
    // (the dynamic linker may keep what it made on the way, such as
    // libosal.so's $ORIGIN, but then the next load makes it no more).
    log.Clear();
    if (c.capture()) {
        const long left = osaltest::LiveAllocations() - live;
        Report(left == loadedBlocks ? kFailedThenLoaded : kBroken, n,
               "the failed call and a load left more than a load alone", left, log);
    }
    // glibc, short of memory while it went through libosal.so's $ORIGIN run
    // path, no longer finds the unwinder there, for good (and keeps what it
    // made on the way). The library's failure path is the one the runs above
    // have shown clean; here every later call must fail the same way and
    // leave nothing.
    log.Clear();
    const long beforeThird = osaltest::LiveAllocations();
    const bool third = c.capture();
    const long leftByThird = osaltest::LiveAllocations() - beforeThird;
    if (third || leftByThird != 0 || !OneKnownLine(log, {1, {"dlopen libunwind.z.so fail!"}})) {
        Report(kBroken, n, third ? "a later call succeeded" : "a later call failed otherwise",
               leftByThird, log);
    }
    Report(kFailedForGood, n, "", 0, log);
}

struct FirstUseResult {
    FirstUse outcome;
    long blocks;  // left in the process at its end
};

// Runs FirstUseInThisProcess in a process forked from this fresh one, so that
// each run starts with the unwinder unloaded and the dynamic linker as new.
FirstUseResult FirstUseWithFault(const FirstUseCase &c, long n, long loadedBlocks)
{
    int report[2];
    int errors[2];
    if (pipe(report) != 0 || pipe(errors) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {kBroken, 0};
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        close(errors[0]);
        dup2(errors[1], STDERR_FILENO);
        gReportFd = report[1];
        FirstUseInThisProcess(c, n, loadedBlocks);
    }
    close(report[1]);
    close(errors[1]);
    // Standard error to its end first (the process's exit ends it), so that a
    // long message cannot block the process before it reports.
    std::string text;
    char chunk[512];
    for (ssize_t got; pid > 0 && (got = read(errors[0], chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    long blocks = 0;
    const bool reported = pid > 0 && read(report[0], &blocks, sizeof(blocks)) == sizeof(blocks);
    close(report[0]);
    close(errors[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "fork or wait failed";
        return {kBroken, 0};
    }
    if (!reported && WIFEXITED(status) && WEXITSTATUS(status) == 127 &&
        text.find(kLinkerAbort) != std::string::npos) {
        return {kLinkerAborted, 0};
    }
    if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) >= kBroken) {
        ADD_FAILURE() << "allocation " << n << ": the process ended with status " << status << ": "
                      << text;
        return {kBroken, 0};
    }
    return {static_cast<FirstUse>(WEXITSTATUS(status)), blocks};
}

TEST_F(AllocSweepTest, BacktraceFirstUseFailsCleanlyAtEveryAllocationWhileLoadingTheUnwinder)
{
    const LineRule strLines = BacktraceStrRule();
    const FirstUseCase cases[] = {
        {"GetBacktraceStr", strLines,
         [] {
             char **trace = GetBacktraceStr();
             FreeTrace(trace);
             return trace != nullptr;
         }},
        {"DumpBacktrace", {1, {"dlopen libunwind.z.so fail!"}}, [] { return DumpBacktrace() > 1; }},
    };
    // A fresh process: neither function has loaded the unwinder.
    OSAL_EXPECT_IN_CHILD({
        void *loaded = dlopen("libunwind.z.so", RTLD_NOW | RTLD_NOLOAD);
        if (loaded != nullptr) {
            dlclose(loaded);
        }
        ASSERT_EQ(loaded, nullptr) << "the unwinder is loaded already";
        for (const FirstUseCase &c : cases) {
            SCOPED_TRACE(c.what);
            const FirstUseResult plain = FirstUseWithFault(c, 0, 0);
            ASSERT_EQ(plain.outcome, kNoFault);
            int outcomes[kBroken + 1] = {};
            long n = 1;
            for (; n <= osaltest::kMaxSweepRuns; n++) {
                const FirstUse outcome = FirstUseWithFault(c, n, plain.blocks).outcome;
                EXPECT_NE(outcome, kBroken) << "allocation " << n;
                outcomes[outcome]++;
                if (outcome == kNoFault || outcome == kBroken) {
                    break;
                }
            }
            EXPECT_EQ(outcomes[kNoFault], 1) << "the sweep ended after " << n << " runs";
            // A failed load must be followed by a load: the library tries again.
            EXPECT_GE(outcomes[kFailedThenLoaded], 1);
            std::fprintf(stderr,
                         "%s: %ld runs: %d failed, then loaded; %d absorbed; %d failed for good; "
                         "%d ended by the dynamic linker\n",
                         c.what, n, outcomes[kFailedThenLoaded], outcomes[kAbsorbed],
                         outcomes[kFailedForGood], outcomes[kLinkerAborted]);
        }
    });
}

TEST_F(AllocSweepTest, GetBacktraceStrFailsCleanlyAtEachOfItsBlocksOnceLoaded)
{
    OSAL_EXPECT_IN_CHILD({
        LogCapture log;
        ASSERT_GT(DumpBacktrace(), 0);
        FreeTrace(GetBacktraceStr());  // both functions have loaded the unwinder
        char **trace = nullptr;
        SweepCase sweep;
        sweep.lines = BacktraceStrRule();
        sweep.call = [&] { trace = GetBacktraceStr(); };
        sweep.failed = [&](long n) {
            EXPECT_EQ(trace, nullptr);
            FreeTrace(trace);
            trace = nullptr;
            // Allocation 1 is the array, allocation 2 + i string i.
            const std::string want = n == 1 ? "GetBacktraceStr: calloc trace failed"
                                            : "GetBacktraceStr: calloc trace[" + std::to_string(n - 2) +
                                                  "] failed";
            EXPECT_EQ(log.Texts(), std::vector<std::string>{want});
        };
        sweep.succeeded = [&] {
            ASSERT_NE(trace, nullptr);
            EXPECT_STREQ(trace[0], "");
            FreeTrace(trace);
        };
        EXPECT_EQ(Sweep(log, sweep), kMaxFrames + 1);
    });
}

// ------------------------------------------------------------------- threads

class LatchThread : public osal::Thread {
public:
    ~LatchThread() override { Stop(); }
    std::atomic<int> runs{0};
    osaltest::Event ran;

protected:
    bool Run() override
    {
        runs++;
        ran.Set();
        return false;  // the worker ends; Stop joins it
    }
};

// Creates and joins one thread, so that what the C library keeps from the
// first threads of a process is not counted against a sweep.
void WarmUpThreads()
{
    LatchThread warm;
    ASSERT_EQ(warm.Start("warm", osal::Thread::kPriorityDefault), 0);
    ASSERT_TRUE(warm.ran.Wait());
    warm.Stop();
}

// A short name fits a string's own buffer; a long one needs a block, which a
// failed start keeps as the object's name (a documented effect).
const std::string kShortName = "sweep";
const std::string kLongName(64, 'n');

TEST_F(AllocSweepTest, ThreadStartFailsWithMinus12AndStaysStoppedAndStartable)
{
    LogCapture log;  // first: the default destination's first line allocates for good
    WarmUpThreads();
    for (const std::string *name : {&kShortName, &kLongName}) {
        SCOPED_TRACE("a name of " + std::to_string(name->size()) + " characters");
        const long baseline = osaltest::LiveAllocations();
        {
            LatchThread thread;
            int result = 0;
            SweepCase sweep;
            sweep.lines = {1, {"Start: Create thread " + *name + " failed!"}};
            sweep.held = name == &kLongName ? 1 : 0;
            sweep.call = [&] { result = thread.Start(*name, osal::Thread::kPriorityDefault); };
            sweep.failed = [&](long) {
                EXPECT_EQ(result, -12);
                EXPECT_EQ(log.Count(), 1u);
                EXPECT_EQ(thread.GetId(), -1) << "a worker";
                EXPECT_EQ(thread.runs.load(), 0);
            };
            sweep.succeeded = [&] {
                ASSERT_EQ(result, 0);
                EXPECT_TRUE(thread.ran.Wait());
                thread.Stop();
                EXPECT_EQ(thread.GetId(), -1);
                EXPECT_EQ(thread.runs.load(), 1);
            };
            EXPECT_GE(Sweep(log, sweep), 2) << "the thread object and the runtime's state at least";
        }
        EXPECT_EQ(osaltest::LiveAllocations(), baseline) << "blocks left after the thread is gone";
    }
}

// -------------------------------------------------------------- message queue

// Counts deliveries and drops.
class CountingHandler : public osal::MsgHandlerBase {
public:
    void HandleMsg(const uint64_t &) override
    {
        handled++;
        delivered.Set();
    }
    void NotifyFinished() override
    {
        finished++;
        MsgHandlerBase::NotifyFinished();
    }
    std::atomic<int> handled{0};
    std::atomic<int> finished{0};
    osaltest::Event delivered;
};

TEST_F(AllocSweepTest, QueueStartFailsWithMinus12AndLeavesTheQueueIdle)
{
    LogCapture log;  // first: the default destination's first line allocates for good
    WarmUpThreads();
    for (const std::string *name : {&kShortName, &kLongName}) {
        SCOPED_TRACE("a name of " + std::to_string(name->size()) + " characters");
        const long baseline = osaltest::LiveAllocations();
        {
            CountingHandler handler;
            osal::MsgQueue queue;
            int result = 0;
            SweepCase sweep;
            // The queue's own allocations fail silently, its worker's with
            // the line of Thread::Start.
            sweep.lines = {1, {"Start: Create thread " + *name + " failed!"}};
            sweep.held = name == &kLongName ? 1 : 0;
            sweep.call = [&] { result = queue.Start(*name, osal::Thread::kPriorityDefault); };
            sweep.failed = [&](long) {
                EXPECT_EQ(result, -12);
                EXPECT_EQ(queue.GetThreadId(), -1) << "a worker";
                EXPECT_EQ(queue.QueueMsg(&handler, 0), -38) << "the queue takes messages";
            };
            sweep.succeeded = [&] {
                ASSERT_EQ(result, 0);
                ASSERT_EQ(queue.QueueMsg(&handler, 0), 0);
                EXPECT_TRUE(handler.delivered.Wait());
                queue.Stop();
            };
            EXPECT_GE(Sweep(log, sweep), 2) << "the worker object and its thread at least";
            EXPECT_EQ(handler.handled.load(), 1);
            EXPECT_EQ(handler.finished.load(), 0);
        }
        EXPECT_EQ(osaltest::LiveAllocations(), baseline) << "blocks left after the queue is gone";
    }
}

TEST_F(AllocSweepTest, QueueMsgFailsWithMinus12AndQueuesNothing)
{
    LogCapture log;  // first: the default destination's first line allocates for good
    WarmUpThreads();
    constexpr uint64_t kFar = 3600ull * 1000000000ull;  // an hour: never delivered here
    constexpr uint64_t kHeld = ~uint64_t{0};            // held at the last nanosecond
    struct Case {
        const char *what;
        uint64_t delay;
        bool entryExists;  // another message already has the same due time
    };
    const Case cases[] = {{"a new due time", kFar, false},
                          {"the held due time, first", kHeld, false},
                          {"the held due time, behind another", kHeld, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const long baseline = osaltest::LiveAllocations();
        {
            CountingHandler warm;
            CountingHandler other;
            CountingHandler filler;
            CountingHandler swept;
            osal::MsgQueue queue;
            ASSERT_EQ(queue.Start("sweep", osal::Thread::kPriorityDefault), 0);
            // After a delivery the worker has logged all it will, and sleeps.
            ASSERT_EQ(queue.QueueMsg(&warm, 0), 0);
            ASSERT_TRUE(warm.delivered.Wait());
            if (c.entryExists) {
                ASSERT_EQ(queue.QueueMsg(&other, c.delay), 0);
            }
            // The pending messages lie in one array: messages fill it until
            // one needs it to grow, which the fault refuses. From then on the
            // next message needs that growth, and the sweep starts there.
            int filled = 0;
            for (; filled < 100000; filled++) {
                osaltest::FailAllocationAt(1);
                const int r = queue.QueueMsg(&filler, c.delay);
                const bool hit = osaltest::AllocationFaultHit();
                osaltest::FailAllocationAt(0);
                if (hit) {
                    EXPECT_EQ(r, -12) << "the message that met the refused growth";
                    break;
                }
                ASSERT_EQ(r, 0);
            }
            ASSERT_LT(filled, 100000) << "the array never needed to grow";
            int result = 0;
            SweepCase sweep;
            sweep.lines = {1, {}};
            sweep.call = [&] { result = queue.QueueMsg(&swept, c.delay); };
            sweep.failed = [&](long) {
                EXPECT_EQ(result, -12);
                queue.RemoveMsg(&swept);
                EXPECT_EQ(swept.finished.load(), 0) << "something was queued";
            };
            sweep.succeeded = [&] {
                EXPECT_EQ(result, 0);
                queue.RemoveMsg(&swept);
                EXPECT_EQ(swept.finished.load(), 1);
            };
            EXPECT_EQ(Sweep(log, sweep), 1) << "one larger array";
            queue.Stop();
            EXPECT_EQ(other.finished.load(), c.entryExists ? 1 : 0);
            EXPECT_EQ(filler.finished.load(), filled) << "the refused message was queued all the same";
            EXPECT_EQ(swept.handled.load() + other.handled.load() + filler.handled.load(), 0);
        }
        EXPECT_EQ(osaltest::LiveAllocations(), baseline) << "blocks left after the queue is gone";
    }
}

// --------------------------------------------------------------------- uevent

void CountingUeventHandler(void *userData, const char *, int)
{
    ++*static_cast<int *>(userData);
}

TEST_F(AllocSweepTest, UeventAddNativeHandlerFailsWithMinus1AndRegistersNothing)
{
    int calls = 0;
    LogCapture log;
    int result = 0;
    SweepCase sweep;
    sweep.lines = {0, {}};
    sweep.call = [&] { result = UeventAddNativeHandler(CountingUeventHandler, &calls); };
    sweep.failed = [&](long) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(UeventRemoveNativeHandler(CountingUeventHandler), -1) << "registered anyway";
    };
    sweep.succeeded = [&] {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(UeventRemoveNativeHandler(CountingUeventHandler), 0);
    };
    const long baseline = osaltest::LiveAllocations();
    EXPECT_EQ(Sweep(log, sweep), 1) << "one entry";
    EXPECT_EQ(osaltest::LiveAllocations(), baseline);
}

// ----------------------------------------------- calls that need no memory

// The calling thread's allocations during `call`.
long AllocationsOf(const std::function<void()> &call)
{
    osaltest::FailAllocationAt(0);
    call();
    return osaltest::AllocationCount();
}

TEST_F(AllocSweepTest, EveryOtherPublicCallAllocatesNothing)
{
    LogCapture log;
    StrParms *parms = StrParmsCreateStr("a=1;b=2.5;c=text");
    ASSERT_NE(parms, nullptr);
    std::string regionName = "sweep-region";  // moved in: the argument costs no copy
    int region = -1;
    char buffer[64];
    int number = 0;
    float real = 0;
    CountingHandler handler;
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("idle", osal::Thread::kPriorityDefault), 0);
    ASSERT_EQ(queue.QueueMsg(&handler, 0), 0);
    ASSERT_TRUE(handler.delivered.Wait());
    ASSERT_GT(DumpBacktrace(), 0);  // loads the unwinder
    struct Case {
        const char *what;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"parameter reads, checks, dump and removal",
         [&] {
             (void)StrParmsGetStr(parms, "c", buffer, sizeof(buffer));
             (void)StrParmsGetStr(parms, "c", buffer, 2);  // too small
             (void)StrParmsGetInt(parms, "a", &number);
             (void)StrParmsGetFloat(parms, "b", &real);
             (void)StrParmsGetStr(parms, "absent", buffer, sizeof(buffer));
             (void)StrParmsHasKey(parms, "a");
             StrParmsDump(parms);
             StrParmsDel(parms, "absent");
             StrParmsDel(parms, "a");
         }},
        {"clocks",
         [&] {
             (void)osal::GetTimeUs();
             (void)osal::GetTimeUsBoot();
             (void)osal::GetTimeUsBootWithSuspend();
             (void)osal::GetTimeByClockType(CLOCK_REALTIME);
             (void)osal::GetTimeByClockType(99);  // refused, with its line
         }},
        {"memfd regions",
         [&] {
             region = osal::MemfdCreateRegion(std::move(regionName), 4096);
             (void)osal::MemfdIsValid(region);
             (void)osal::MemfdGetRegionSize(region);
             (void)osal::MemfdSetProtRegion(region, PROT_READ);
         }},
        {"thread helpers",
         [&] {
             (void)osal::GetTid();
             (void)osal::SetThreadPriority(osal::GetThreadId(), 0);  // refused, with its line
         }},
        {"queue removal and ids",
         [&] {
             queue.RemoveMsg(&handler);
             (void)queue.GetThreadId();
         }},
        {"handler removal", [&] { (void)UeventRemoveNativeHandler(CountingUeventHandler); }},
        {"DumpBacktrace, loaded", [&] { (void)DumpBacktrace(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AllocationsOf(c.call), 0);
    }
    EXPECT_GE(region, 0);
    if (region >= 0) {
        close(region);
    }
    queue.Stop();
    StrParmsDestroy(parms);
}

// The listener is built once per process: its first use, in a fresh one.
TEST_F(AllocSweepTest, UeventListenerFirstUseAllocatesNothing)
{
    OSAL_EXPECT_IN_CHILD({
        LogCapture log;
        osaltest::FailAllocationAt(0);
        const int fd = UeventGetFd();
        EXPECT_EQ(osaltest::AllocationCount(), 0);
        EXPECT_EQ(UeventGetFd(), fd);
    });
}

}  // namespace
