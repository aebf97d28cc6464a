// SPDX-License-Identifier: Apache-2.0
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#if defined(__GLIBC__)
#include <execinfo.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/alloc_sweep.h"
#include "common/child.h"
#include "common/faults.h"
#include "common/log_capture.h"
#include "common/sync.h"
#include "osal/backtrace.h"
#include "platform_log.h"
#include "probe_run.h"

// Frames whose names the tests look for: never inlined, never cloned into
// local copies the dynamic linker could not name.
#if defined(__GNUC__) && !defined(__clang__)
#define BT_TEST_FRAME __attribute__((noinline, noclone))
#else
// Clang has no noclone attribute, so this branch asks for noinline alone.
#define BT_TEST_FRAME __attribute__((noinline))
#endif
// Keeps the call that produced `value` out of tail position, so that the
// calling frame stays on the stack.
#define BT_KEEP_FRAME(value) __asm__ volatile("" : "+r"(value))

// Symbol names of 255 and 256 characters.
#define BT_X5 "xxxxx"
#define BT_X25 BT_X5 BT_X5 BT_X5 BT_X5 BT_X5
#define BT_X100 BT_X25 BT_X25 BT_X25 BT_X25
// The pieces add up to 10 + 100 + 100 + 25 + 4 * 5 = 255 characters. With its terminator such a
// name fills a 256-byte entry exactly; BT_NAME256 is one byte too long for it.
#define BT_NAME255 "BtTestLong" BT_X100 BT_X100 BT_X25 BT_X5 BT_X5 BT_X5 BT_X5
#define BT_NAME256 BT_NAME255 "y"

using Leaf = int (*)();
using UnwBacktraceFn = int (*)(void **buffer, int size);

// Exported (the test program exports its symbols), so that dladdr names them.
extern "C" {
int BtTestRecurse(int depth, Leaf leaf);
void *BtTestThreadMain(void *arg);
int BtTestDumpLeaf();
int BtTestStrLeaf();
// The asm label replaces the symbol name, so dladdr reports the long name while the tests call the
// function by this short one. The label must be on the declaration, ahead of the definition.
int BtTestLongLeaf255() __asm__(BT_NAME255);
int BtTestLongLeaf256() __asm__(BT_NAME256);
int BtTestDirectCapture(UnwBacktraceFn unwBacktrace, void **buffer, int size);
int BtTestDirectCaller(UnwBacktraceFn unwBacktrace, void **buffer, int size);
void BtTestCaptureBoth(UnwBacktraceFn unwBacktrace, void **ours, int *oursCount, void **glibc,
                       int *glibcCount);
int BtTestThrowThrough(int depth, int *unwound);
}

namespace {

using osaltest::LogCapture;
using osaltest::LogLine;

// The most frames one capture holds, and also the number of strings GetBacktraceStr hands out.
// TraceDeleter and the expected frame counts both depend on it.
constexpr int kMaxFrames = 20;
// Bytes in each string of a trace, terminator included, so the longest name that fits has 255
// characters.
constexpr size_t kEntrySize = 256;
// Compared with the captured format string itself, not only with the formatted text, so a change
// to the privacy markers or the spacing fails the test too.
constexpr const char *kDumpFmt = "%{public}d: %{public}p  %{public}s  %{public}s";

// The result of the last GetBacktraceStr made by a leaf; written on the
// capturing thread, read after it was joined.
char **gTrace = nullptr;

// Releases a trace the way a caller of GetBacktraceStr must: each string first, then the array
// that holds the pointers. unique_ptr does not call it for a null trace, so no null check is
// needed here.
struct TraceDeleter {
    void operator()(char **trace) const
    {
        for (int i = 0; i < kMaxFrames; i++) {
            free(trace[i]);
        }
        free(trace);
    }
};
using Trace = std::unique_ptr<char *, TraceDeleter>;

// Not exported: the dynamic linker knows no name for these.
BT_TEST_FRAME int UnnamedDumpLeaf()
{
    int n = DumpBacktrace();
    // Without this the compiler could turn the call into a jump, and frame 1 would be the caller
    // instead of this leaf.
    BT_KEEP_FRAME(n);
    return n;
}

BT_TEST_FRAME int UnnamedStrLeaf()
{
    // The store to gTrace comes after the call, so the call is not in tail position and this frame
    // stays without BT_KEEP_FRAME.
    gTrace = GetBacktraceStr();
    return 0;
}

}  // namespace

// The C library's own backtrace(), where it has one (glibc); -1 elsewhere.
static int LibcBacktrace(void **frames, int size)
{
#if defined(__GLIBC__)
    return backtrace(frames, size);
#else
    (void)frames;
    (void)size;
    // A negative count tells the caller that there is nothing to compare with, which an empty
    // capture of 0 frames would not.
    return -1;
#endif
}

extern "C" {

// Puts depth + 1 frames of itself on the stack and runs the leaf from the innermost one. With
// depth 2 the calls see 2, 1 and 0, and the third calls the leaf. The leaf's result is passed back
// up unchanged.
BT_TEST_FRAME int BtTestRecurse(int depth, Leaf leaf)
{
    int r = depth > 0 ? BtTestRecurse(depth - 1, leaf) : leaf();
    BT_KEEP_FRAME(r);
    return r;
}

// Carries the arguments to the new thread and its result back. It lives on the stack of
// RunOnFreshThread, which joins the thread before it reads the result or returns.
struct BtTestJob {
    int depth;
    Leaf leaf;
    int result;
};

BT_TEST_FRAME void *BtTestThreadMain(void *arg)
{
    auto *job = static_cast<BtTestJob *>(arg);
    int r = BtTestRecurse(job->depth, job->leaf);
    BT_KEEP_FRAME(r);
    job->result = r;
    return nullptr;
}

BT_TEST_FRAME int BtTestDumpLeaf()
{
    int n = DumpBacktrace();
    BT_KEEP_FRAME(n);
    return n;
}

BT_TEST_FRAME int BtTestStrLeaf()
{
    gTrace = GetBacktraceStr();
    return 0;
}

BT_TEST_FRAME int BtTestLongLeaf255()
{
    gTrace = GetBacktraceStr();
    return 0;
}

BT_TEST_FRAME int BtTestLongLeaf256()
{
    gTrace = GetBacktraceStr();
    return 0;
}

// Calls the unwinder directly, with no helper in between, so that index 0 of the capture must be
// this function and index 1 its caller.
BT_TEST_FRAME int BtTestDirectCapture(UnwBacktraceFn unwBacktrace, void **buffer, int size)
{
    int n = unwBacktrace(buffer, size);
    BT_KEEP_FRAME(n);
    return n;
}

BT_TEST_FRAME int BtTestDirectCaller(UnwBacktraceFn unwBacktrace, void **buffer, int size)
{
    int n = BtTestDirectCapture(unwBacktrace, buffer, size);
    BT_KEEP_FRAME(n);
    return n;
}

// Both captures are made from one frame, so from index 1 on they should hold the same return
// addresses. Index 0 differs because the two calls stand at different places in this function.
BT_TEST_FRAME void BtTestCaptureBoth(UnwBacktraceFn unwBacktrace, void **ours, int *oursCount,
                                     void **glibc, int *glibcCount)
{
    *oursCount = unwBacktrace(ours, kMaxFrames);
    *glibcCount = LibcBacktrace(glibc, kMaxFrames);
}

// Counts the frames that an exception really unwinds: its destructor adds one for each frame left,
// by a throw or by a return.
struct BtTestUnwindCounter {
    int *unwound;
    ~BtTestUnwindCounter() { ++*unwound; }
};

// Holds one counter in each of its depth + 1 frames. The counter is built before the depth check,
// so the throwing frame counts as well: depth 5 gives 6.
BT_TEST_FRAME int BtTestThrowThrough(int depth, int *unwound)
{
    BtTestUnwindCounter counter{unwound};
    if (depth == 0) {
        throw std::runtime_error("from the innermost frame");
    }
    int r = BtTestThrowThrough(depth - 1, unwound);
    BT_KEEP_FRAME(r);
    return r;
}

}  // extern "C"

namespace {

// Runs `leaf` on a fresh thread, below `depth` + 1 frames of BtTestRecurse
// and BtTestThreadMain, so that the stack under the capture is short and
// known: frame 1 is the leaf, 2 to depth + 2 BtTestRecurse, depth + 3
// BtTestThreadMain, then the thread's start.
int RunOnFreshThread(int depth, Leaf leaf)
{
    // The starting result of -100 is neither a frame count nor the -1 of a failed capture, so a
    // job that never ran cannot pass for one that did.
    BtTestJob job{depth, leaf, -100};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, BtTestThreadMain, &job) != 0) {
        ADD_FAILURE() << "pthread_create failed";
        return -100;
    }
    // The join makes the thread's writes to job and gTrace visible here, and keeps job alive for
    // as long as the thread uses it.
    pthread_join(thread, nullptr);
    return job.result;
}

// One logged frame taken apart. The texts keep the "(null)" of the log, so they compare directly
// with what NameOf and ObjectOf return.
struct DumpLine {
    int index = -1;
    void *address = nullptr;
    std::string symbol;  // "(null)" for none
    std::string object;  // "(null)" for none
};

// Splits "<i>: <address>  <symbol>  <object>".
bool ParseDumpLine(const std::string &text, DumpLine &line)
{
    // A separator that is not found gives npos, which is passed on so that the one check below
    // covers all three. For "3: 0x10a0  main  /bin/app" the positions are 1, 9 and 15, which
    // leaves "0x10a0", "main" and "/bin/app". The object is whatever follows the second gap, so it
    // may contain spaces.
    size_t colon = text.find(": ");
    size_t first = colon == std::string::npos ? colon : text.find("  ", colon + 2);
    size_t second = first == std::string::npos ? first : text.find("  ", first + 2);
    if (second == std::string::npos) {
        return false;
    }
    line.index = std::atoi(text.substr(0, colon).c_str());
    // Base 16 accepts the 0x prefix that %p prints.
    line.address = reinterpret_cast<void *>(
        std::strtoull(text.substr(colon + 2, first - colon - 2).c_str(), nullptr, 16));
    line.symbol = text.substr(first + 2, second - first - 2);
    line.object = text.substr(second + 2);
    return true;
}

// What one DumpBacktrace returned and logged. Frame 0 is not logged, so frame i is found at index
// i - 1 of both lists.
struct DumpRun {
    int result = -100;
    std::vector<LogLine> lines;
    std::vector<DumpLine> parsed;
};

DumpRun DumpAtDepth(int depth, Leaf leaf = BtTestDumpLeaf)
{
    DumpRun run;
    {
        // The capture covers this one run only, and its lines are copied out before it is
        // destroyed.
        LogCapture log;
        run.result = RunOnFreshThread(depth, leaf);
        run.lines = log.Lines();
    }
    for (const LogLine &line : run.lines) {
        DumpLine parsed;
        EXPECT_TRUE(ParseDumpLine(line.text, parsed)) << line.text;
        // A line that does not parse still gets its place, with index -1, so the later entries
        // keep matching their frames.
        run.parsed.push_back(parsed);
    }
    return run;
}

Trace StrAtDepth(int depth, Leaf leaf = BtTestStrLeaf)
{
    // Cleared first, so that a thread that could not be started yields a null trace and not the
    // pointer of an earlier capture, which another Trace already owns.
    gTrace = nullptr;
    RunOnFreshThread(depth, leaf);
    return Trace(gTrace);
}

// The dynamic linker's name for the address: "(no object)" when it lies in no loaded object,
// "(null)" when the object is known but no symbol is. The second is spelled as the log spells a
// missing name.
std::string NameOf(const void *address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0) {
        return "(no object)";
    }
    return info.dli_sname != nullptr ? info.dli_sname : "(null)";
}

std::string ObjectOf(const void *address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return "(null)";
    }
    return info.dli_fname;
}

// Frames of a capture at depth 0 on a fresh thread.
int BaseFrames()
{
    // Measured once and kept. Each further level of depth adds exactly one BtTestRecurse frame, so
    // a capture at depth d should find base + d frames, up to the limit.
    static const int base = DumpAtDepth(0).result;
    return base;
}

// The name expected for frame i (1 and up) of a capture at `depth`, or empty
// where the test does not know it.
std::string ExpectedName(int i, int depth, const std::string &leaf)
{
    // At depth 1, frame 1 is the leaf, frames 2 and 3 are BtTestRecurse and frame 4 is
    // BtTestThreadMain. Anything below that belongs to the C library's thread start, whose name
    // varies.
    if (i == 1) {
        return leaf;
    }
    if (i <= depth + 2) {
        return "BtTestRecurse";
    }
    return i == depth + 3 ? "BtTestThreadMain" : "";
}

// Depths whose captures hold fewer than 20, exactly 20 and more than 20
// frames.
std::vector<int> Depths()
{
    // With a base of 6 this is 14: depth 13 gives 19 frames, 14 gives 20, and 15 would give 21 and
    // is cut to 20. Depth 40 goes far past the limit.
    int toLimit = kMaxFrames - BaseFrames();
    return {0, 1, 6, toLimit - 1, toLimit, toLimit + 1, 40};
}

TEST(DumpBacktraceTest, LogsFramesOneToNMinusOneAndReturnsN)
{
    const int base = BaseFrames();
    // Frame 0, the leaf, BtTestRecurse, BtTestThreadMain and, where the C
    // library carries unwind tables (glibc; not musl), the thread start.
    ASSERT_GE(base, 4);
    // A base of at most 14 also keeps the limit at depth 6 or deeper, so the depths computed from
    // it stay positive.
    ASSERT_LT(base, 15) << "a fresh thread's stack should be short";
    const std::string program = ObjectOf(reinterpret_cast<void *>(&BtTestRecurse));

    for (int depth : Depths()) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        DumpRun run = DumpAtDepth(depth);
        // The expected return value counts frame 0, while the log leaves it out: a result of 20
        // goes with 19 lines.
        const int n = std::min(base + depth, kMaxFrames);
        EXPECT_EQ(run.result, n);
        ASSERT_EQ(run.lines.size(), static_cast<size_t>(n - 1));
        for (int i = 1; i < n; i++) {
            SCOPED_TRACE(run.lines[i - 1].text);
            const LogLine &line = run.lines[i - 1];
            const DumpLine &parsed = run.parsed[i - 1];
            EXPECT_EQ(line.level, osaltest::kLogInfo);
            EXPECT_EQ(line.tag, "DEBUG");
            EXPECT_EQ(line.fmt, kDumpFmt);
            EXPECT_EQ(parsed.index, i);
            // What dladdr says of the logged address is what was logged.
            EXPECT_EQ(parsed.symbol, NameOf(parsed.address));
            EXPECT_EQ(parsed.object, ObjectOf(parsed.address));
            const std::string name = ExpectedName(i, depth, "BtTestDumpLeaf");
            if (!name.empty()) {
                EXPECT_EQ(parsed.symbol, name);
                EXPECT_EQ(parsed.object, program);
            }
        }
    }
}

TEST(GetBacktraceStrTest, NamesFramesOneToNMinusOneAndLeavesTheRestEmpty)
{
    const int base = BaseFrames();
    for (int depth : Depths()) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        // The same stack but for the leaf: frames 2 and up are the same.
        DumpRun dump = DumpAtDepth(depth);
        Trace trace = StrAtDepth(depth);
        ASSERT_NE(trace, nullptr);
        const int n = std::min(base + depth, kMaxFrames);
        ASSERT_EQ(dump.result, n);
        for (int i = 0; i < kMaxFrames; i++) {
            SCOPED_TRACE(testing::Message() << "entry " << i);
            const char *entry = trace.get()[i];
            ASSERT_NE(entry, nullptr);
            // Entry 0 stands for the capturing function's own frame and stays empty, as do the
            // entries past the last captured frame.
            if (i == 0 || i >= n) {
                EXPECT_STREQ(entry, "");
            } else if (i == 1) {
                EXPECT_STREQ(entry, "BtTestStrLeaf");
            } else {
                const std::string &logged = dump.parsed[i - 1].symbol;
                // A string entry cannot tell a missing name from an empty one, so the "(null)" of
                // the log corresponds to an empty entry here.
                EXPECT_EQ(entry, logged == "(null)" ? "" : logged);
                const std::string name = ExpectedName(i, depth, "BtTestStrLeaf");
                if (!name.empty()) {
                    EXPECT_STREQ(entry, name.c_str());
                }
            }
            // 256 zero-filled bytes around the name.
            const size_t length = strnlen(entry, kEntrySize);
            ASSERT_LT(length, kEntrySize);
            // Checks the whole rest of the entry, not just the terminator. "BtTestStrLeaf" has 13
            // characters, so 243 zero bytes must follow. The length check above has to come first,
            // as it proves that there is a terminator within the entry.
            EXPECT_EQ(std::count(entry + length, entry + kEntrySize, '\0'),
                      static_cast<long>(kEntrySize - length));
        }
    }
}

TEST(BacktraceTest, FrameTheDynamicLinkerCannotNameHasNoName)
{
    // Checks the premise first: if the dynamic linker could name this function, the expectations
    // below would test nothing.
    ASSERT_EQ(NameOf(reinterpret_cast<void *>(&UnnamedDumpLeaf)), "(null)")
        << "the test needs a function missing from the dynamic symbol table";

    DumpRun dump = DumpAtDepth(0, UnnamedDumpLeaf);
    ASSERT_GE(dump.parsed.size(), 2u);
    EXPECT_EQ(dump.parsed[0].symbol, "(null)");
    // The object is still known without a symbol, since dladdr finds it by address range alone.
    EXPECT_EQ(dump.parsed[0].object, ObjectOf(reinterpret_cast<void *>(&BtTestRecurse)));
    EXPECT_EQ(dump.parsed[1].symbol, "BtTestRecurse");

    Trace trace = StrAtDepth(0, UnnamedStrLeaf);
    ASSERT_NE(trace, nullptr);
    EXPECT_STREQ(trace.get()[1], "");
    EXPECT_STREQ(trace.get()[2], "BtTestRecurse");
}

TEST(GetBacktraceStrTest, NameOf256CharactersOrMoreLeavesItsEntryEmptyWithOneError)
{
    struct Case {
        Leaf leaf;
        std::string name;
        bool fits;
    };
    const Case cases[] = {
        {BtTestLongLeaf255, BT_NAME255, true},
        {BtTestLongLeaf256, BT_NAME256, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name.size() << " characters");
        // Confirms that the asm label took effect, so that the length under test is really the one
        // dladdr reports.
        ASSERT_EQ(NameOf(reinterpret_cast<void *>(c.leaf)), c.name);
        LogCapture log;
        Trace trace = StrAtDepth(0, c.leaf);
        ASSERT_NE(trace, nullptr);
        EXPECT_EQ(trace.get()[1], c.fits ? c.name : "");
        // A name that does not fit costs only its own entry; the frames after it are still filled
        // in.
        EXPECT_STREQ(trace.get()[2], "BtTestRecurse");
        auto lines = log.Lines();
        if (c.fits) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, osaltest::kLogError);
            EXPECT_EQ(lines[0].tag, "DEBUG");
            EXPECT_EQ(lines[0].fmt, "strcpy_s trace[%{public}d] failed!");
            EXPECT_EQ(lines[0].text, "strcpy_s trace[1] failed!");
        }
    }
}

// GetBacktraceStr makes 21 allocations, the array and 20 strings, and each is made to fail in
// turn. A failure must give null, exactly one log line and no capture.
TEST(GetBacktraceStrTest, AllocationFailureFreesWhatWasAllocatedBeforeAnyCapture)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    // cppcheck-suppress leakReturnValNotUsed ; RTLD_NOLOAD probes, in a child that ends here
    OSAL_EXPECT_IN_CHILD({
        LogCapture log;
        // Allocation 1 is the array, allocation 2 + i entry i.
        char **trace = nullptr;
        osaltest::SweepCase sweep;
        sweep.lines = {1, {}};
        sweep.call = [&] { trace = GetBacktraceStr(); };
        sweep.failed = [&](long k) {
            // Takes ownership, so that a trace returned against expectation is freed and does not
            // show up as a second problem.
            Trace unexpected(trace);
            EXPECT_EQ(trace, nullptr);
            // Failure 1 hits the array. Failure 2 is reported as trace[0] and failure 21 as
            // trace[19], hence k - 2.
            const std::string want = k == 1 ? "GetBacktraceStr: calloc trace failed"
                                            : "GetBacktraceStr: calloc trace[" +
                                                  std::to_string(k - 2) + "] failed";
            EXPECT_EQ(log.Texts(), std::vector<std::string>{want});
            // Nothing was captured: the unwinder was never even loaded.
            EXPECT_EQ(dlopen("libunwind.z.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
        };
        sweep.only = kMaxFrames + 1;
        EXPECT_EQ(osaltest::Sweep(log, sweep), kMaxFrames + 1);

        log.Clear();
        Trace loaded(GetBacktraceStr());  // loads the unwinder
        EXPECT_NE(loaded, nullptr);
        osaltest::FailAllocationAt(0);
        Trace again(GetBacktraceStr());
        EXPECT_NE(again, nullptr);
        EXPECT_EQ(osaltest::AllocationCount(), kMaxFrames + 1) << "the array and 20 strings";
        EXPECT_EQ(log.Count(), 0u);
    });
}

TEST(BacktraceTest, ConcurrentFirstCallsAllCapture)
{
    OSAL_EXPECT_IN_CHILD({
        constexpr int kThreads = 8;
        LogCapture log;
        osaltest::Event start;
        std::vector<int> frames(kThreads, -100);
        std::vector<Trace> traces(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            // t is captured by value because the loop goes on changing it while the threads run.
            // Each thread writes only element t of the two vectors, which have their full size
            // already, so no lock is needed.
            threads.emplace_back([&, t] {
                // Holds the threads back until they have all been created, so that their first
                // calls overlap.
                start.Wait();
                // Half begin with each function, so both first loads race.
                if (t % 2 == 0) {
                    frames[t] = DumpBacktrace();
                    traces[t].reset(GetBacktraceStr());
                } else {
                    traces[t].reset(GetBacktraceStr());
                    frames[t] = DumpBacktrace();
                }
            });
        }
        start.Set();
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; t++) {
            // Frame 0 and the thread's function; below it the C library's
            // thread start, where it carries unwind tables (not musl).
            EXPECT_GE(frames[t], 2) << "thread " << t;
            ASSERT_NE(traces[t], nullptr) << "thread " << t;
            EXPECT_STREQ(traces[t].get()[0], "") << "thread " << t;
        }
        for (const LogLine &line : log.Lines()) {
            // A failed load is logged at another level, so this also catches one that the counts
            // above would not show.
            EXPECT_EQ(line.level, osaltest::kLogInfo) << line.text;
        }
    });
}

// libunwind.z.so itself, as libosal.so sees it.
class UnwinderTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Opened without RTLD_GLOBAL, so its symbols can be reached only through this handle, as
        // the dlsym below does.
        mLibrary = dlopen("libunwind.z.so", RTLD_NOW);
        ASSERT_NE(mLibrary, nullptr) << dlerror();
        mUnwBacktrace = reinterpret_cast<UnwBacktraceFn>(dlsym(mLibrary, "unw_backtrace"));
        ASSERT_NE(mUnwBacktrace, nullptr);
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp stopped at a failed assertion, so the handle may still be
        // null.
        if (mLibrary != nullptr) {
            dlclose(mLibrary);
        }
    }

    void *mLibrary = nullptr;
    UnwBacktraceFn mUnwBacktrace = nullptr;
};

TEST_F(UnwinderTest, IndexZeroIsTheCallersOwnFrame)
{
    void *frames[kMaxFrames] = {};
    int n = BtTestDirectCaller(mUnwBacktrace, frames, kMaxFrames);
    // The capturing function, its caller and at least the test body.
    ASSERT_GE(n, 3);
    EXPECT_EQ(NameOf(frames[0]), "BtTestDirectCapture");
    EXPECT_EQ(NameOf(frames[1]), "BtTestDirectCaller");
}

TEST_F(UnwinderTest, FindsTheSameFramesAsTheCLibrary)
{
    // A one-slot trial call, made only to learn whether the C library has a backtrace() at all.
    void *any[1];
    if (LibcBacktrace(any, 1) < 0) {
        GTEST_SKIP() << "this C library has no backtrace() to compare with";
    }
    struct Job {
        UnwBacktraceFn unwBacktrace;
        void *ours[kMaxFrames];
        int oursCount;
        void *glibc[kMaxFrames];
        int glibcCount;
    } job{mUnwBacktrace, {}, 0, {}, 0};
    // On a fresh thread, so that both see the whole stack.
    std::thread thread([&job] {
        BtTestCaptureBoth(job.unwBacktrace, job.ours, &job.oursCount, job.glibc, &job.glibcCount);
    });
    thread.join();
    ASSERT_GE(job.oursCount, 3);
    // A full buffer could mean that the stack was cut off, and then the two counts would say
    // nothing about each other.
    ASSERT_LT(job.oursCount, kMaxFrames);
    // Frame 0 holds two different calls in the same function. A sanitizer's
    // wrapper of backtrace() may add frames of its own before it.
    EXPECT_EQ(NameOf(job.ours[0]), "BtTestCaptureBoth");
    int offset = 0;
    // Skips whatever stands before the shared frame. If the C library's list has one wrapper frame
    // first, offset becomes 1 and ours[i] is compared with glibc[i + 1].
    while (offset < job.glibcCount && NameOf(job.glibc[offset]) != "BtTestCaptureBoth") {
        offset++;
    }
    ASSERT_LT(offset, job.glibcCount);
    EXPECT_EQ(job.oursCount, job.glibcCount - offset);
    // Starts at 1 because the two calls have different addresses in frame 0. The smaller count
    // bounds the loop, since a mismatch in the check above does not end the test.
    for (int i = 1; i < std::min(job.oursCount, job.glibcCount - offset); i++) {
        EXPECT_EQ(job.ours[i], job.glibc[offset + i]) << "frame " << i;
    }
}

TEST_F(UnwinderTest, StoresNoMoreThanTheCapacity)
{
    struct Case {
        bool buffer;
        int size;
        int want;
    };
    // A size of zero or below, or a missing buffer, must give 0 frames and not an error value.
    const Case cases[] = {{true, 3, 3}, {true, 1, 1}, {true, 0, 0}, {true, -1, 0}, {false, 5, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << (c.buffer ? "" : ", no buffer"));
        // Marks the slots so that any write past the requested size shows. With size 3, indexes 3
        // to 7 must still hold it; with no buffer, all eight must.
        void *sentinel = reinterpret_cast<void *>(0x5e5e);
        void *frames[8];
        std::fill(std::begin(frames), std::end(frames), sentinel);
        EXPECT_EQ(BtTestDirectCaller(mUnwBacktrace, c.buffer ? frames : nullptr, c.size), c.want);
        if (c.want > 0) {
            EXPECT_EQ(NameOf(frames[0]), "BtTestDirectCapture");
        }
        for (int i = c.want; i < 8; i++) {
            EXPECT_EQ(frames[i], sentinel) << "index " << i;
        }
    }
}

TEST(UnwinderLoadTest, LoadingTheUnwinderLeavesExceptionHandlingAlone)
{
    // cppcheck-suppress leakReturnValNotUsed ; RTLD_NOLOAD probes, in a child that ends here
    OSAL_EXPECT_IN_CHILD({
        const char *names[] = {"_Unwind_RaiseException", "_Unwind_Resume", "_Unwind_Backtrace",
                               "_Unwind_GetIP", "backtrace", "unw_backtrace"};
        auto globalScope = [&names] {
            // Records where each name resolves in the global scope, null for one that is not
            // found. Equal lists before and after mean that no name appeared and none was
            // redirected to another library.
            std::vector<void *> found;
            for (const char *name : names) {
                found.push_back(dlsym(RTLD_DEFAULT, name));
            }
            return found;
        };
        ASSERT_EQ(dlopen("libunwind.z.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
        const std::vector<void *> before = globalScope();
        {
            LogCapture log;
            ASSERT_GT(DumpBacktrace(), 1);
            Trace trace(GetBacktraceStr());
            ASSERT_NE(trace, nullptr);
        }
        ASSERT_NE(dlopen("libunwind.z.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
        // Neither the unwinder nor what it uses joined the global scope.
        EXPECT_EQ(globalScope(), before);
        EXPECT_EQ(dlsym(RTLD_DEFAULT, "unw_backtrace"), nullptr);

        int unwound = 0;
        std::string caught;
        try {
            // Throws through six frames with the unwinder loaded. Had it taken over the C++
            // runtime's unwinding functions, the exception might not arrive or destructors might
            // be skipped.
            BtTestThrowThrough(5, &unwound);
        } catch (const std::runtime_error &e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "from the innermost frame");
        EXPECT_EQ(unwound, 6) << "every frame's destructor ran";

        void *frames[kMaxFrames];
        const int libcFrames = LibcBacktrace(frames, kMaxFrames);
        EXPECT_TRUE(libcFrames == -1 || libcFrames > 1) << libcFrames;
    });
}

// A fresh process against copies of the library, with the folder holding
// no unwinder, one without unw_backtrace, or a scripted one.
TEST(BacktraceProbeTest, LoadsTheUnwinderOncePerFunctionAndFailsCleanlyWithoutIt)
{
    // The probe prints the flags in decimal, and 2 is RTLD_NOW on Linux. Any additional flag, such
    // as RTLD_GLOBAL, would change this line.
    const std::string kOpen = "dlopen libunwind.z.so 2";
    auto repeat = [](std::vector<std::string> lines, int times) {
        std::vector<std::string> all;
        for (int t = 0; t < times; t++) {
            all.insert(all.end(), lines.begin(), lines.end());
        }
        return all;
    };
    auto concat = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto &part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    // The lines expected from the scripted unwinder, whose frame i has the address 0x1000 + i and
    // belongs to no object. A count of 3 gives two lines, for 0x1001 and 0x1002, as frame 0 is not
    // logged.
    auto unknownFrames = [](int n) {
        std::vector<std::string> lines;
        for (int i = 1; i < n; i++) {
            char line[64];
            // The address goes through %p here as well, so the text follows the C library's own
            // way of printing pointers.
            snprintf(line, sizeof(line), "log 4 DEBUG %d: %p  (null)  (null)", i,
                     reinterpret_cast<void *>(0x1000 + i));
            lines.push_back(line);
        }
        return lines;
    };

    const std::string missing = "log 6 DEBUG dlopen libunwind.z.so fail!";
    const std::string noEntry = "log 6 DEBUG dlsym unw_backtrace fail!";
    // One folder set-up, the commands for the probe and the exact output expected. A null unwinder
    // means that the folder holds none.
    struct Case {
        const char *what;
        const char *unwinder;
        std::vector<std::string> commands;
        std::vector<std::string> events;
    };
    // In each case heap-mark comes after both functions have run, so memory set up once by the
    // first calls is not counted and only growth from repeated calls would show. In the scripted
    // case the calls after the mark open nothing, since each function has its entry point by then.
    const Case cases[] = {
        // Every call tries again, and leaves nothing allocated.
        {"no libunwind.z.so", nullptr,
         {"dump", "dump", "str", "str", "heap-mark", "dump", "str", "dump", "str", "heap-check"},
         concat({repeat({kOpen, missing, "dump -1"}, 2), repeat({kOpen, missing, "str null"}, 2),
                 repeat({kOpen, missing, "dump -1", kOpen, missing, "str null"}, 2),
                 {"heap +0"}})},
        // The library stays open, and the next call opens it again.
        {"no unw_backtrace", OSAL_TEST_FAKE_NO_ENTRY,
         {"dump", "str", "heap-mark", "dump", "str", "dump", "str", "heap-check"},
         concat({repeat({kOpen, noEntry, "dump -1", kOpen, noEntry, "str null"}, 3),
                 {"heap +0"}})},
        // One opening per function; counts beyond the buffer are held to it.
        {"scripted unwinder", OSAL_TEST_FAKE_SCRIPTED,
         {"frames=0", "dump", "frames=1", "dump", "frames=3", "dump", "frames=20", "dump",
          "frames=25", "dump", "frames=-4", "dump", "frames=3", "str", "frames=25", "str",
          "frames=-4", "str", "heap-mark", "str", "dump", "heap-check"},
         concat({{kOpen, "dump 0", "dump 1"}, unknownFrames(3), {"dump 3"}, unknownFrames(20),
                 {"dump 20"}, unknownFrames(20),
                 {"dump 20", "dump 0", kOpen, "str", "str", "str", "str", "dump 0", "heap +0"}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        osaltest::LibraryFolder folder(c.unwinder);
        ASSERT_TRUE(folder.Valid()) << "could not copy the libraries to " << folder.Path();
        osaltest::LibraryFolder::Result result = folder.RunProbe(c.commands);
        // The probe exits with 2 when libosal.so came from another folder or a command is unknown,
        // so a zero status also shows that the intended copy was tested.
        EXPECT_EQ(result.status, 0) << result.errors;
        // Compares the complete output in order, so an extra opening or log line fails just as a
        // missing one does.
        EXPECT_EQ(result.events, c.events) << result.errors;
    }
}

// The frame capture loads the unwinder with an entry point of its own: without
// it, BacktracePrepare and a first capture fail with a line and try again
// next time; a scripted unwinder's counts are held to what was asked for.
TEST(BacktraceProbeTest, FrameCaptureLoadsTheUnwinderOnItsOwnAndFailsCleanlyWithoutIt)
{
    const std::string kOpen = "dlopen libunwind.z.so 2";
    const std::string missing = "log 6 DEBUG BacktracePrepare: dlopen libunwind.z.so fail!";
    const std::string noEntry = "log 6 DEBUG BacktracePrepare: dlsym unw_backtrace fail!";
    struct Case {
        const char *what;
        const char *unwinder;
        std::vector<std::string> commands;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"no libunwind.z.so", nullptr, {"prepare", "frames", "heap-mark", "prepare", "heap-check"},
         {kOpen, missing, "prepare -1", kOpen, missing, "frames -1", kOpen, missing, "prepare -1",
          "heap +0"}},
        {"no unw_backtrace", OSAL_TEST_FAKE_NO_ENTRY, {"frames", "prepare"},
         {kOpen, noEntry, "frames -1", kOpen, noEntry, "prepare -1"}},
        // Loaded once, by the first capture; the other functions keep their own.
        {"scripted unwinder", OSAL_TEST_FAKE_SCRIPTED,
         {"frames=30", "frames", "prepare", "frames=1", "frames", "frames=-4", "frames", "dump"},
         {kOpen, "frames 8", "prepare 0", "frames 0", "frames 0", kOpen, "dump 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        osaltest::LibraryFolder folder(c.unwinder);
        ASSERT_TRUE(folder.Valid()) << "could not copy the libraries to " << folder.Path();
        osaltest::LibraryFolder::Result result = folder.RunProbe(c.commands);
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(result.events, c.events) << result.errors;
    }
}

}  // namespace
