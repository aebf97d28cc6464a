// SPDX-License-Identifier: Apache-2.0
// Frames with their module (BacktraceGetFrames, BacktraceDumpFrames): each
// frame's module, load base, relative pc and build ID checked against what
// the dynamic linker and the module's file on disk say; a library loaded
// twice; a capture in a SIGSEGV handler with allocation and locking system
// calls refused; the crash handler.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/faults.h"
#include "common/log_capture.h"
#include "osal/backtrace.h"
#include "platform_log.h"

#if defined(__clang__)
#define FRAMES_TEST_FRAME __attribute__((noinline))
#else
#define FRAMES_TEST_FRAME __attribute__((noinline, noclone))
#endif

// Exported (the program is linked with its symbols exported), so that
// dladdr names the function a frame lies in.
extern "C" {
int FramesTestCapture(BacktraceFrame *frames, int maxFrames);
int FramesTestRecurse(int depth, BacktraceFrame *frames, int maxFrames);
int FramesTestDump(int maxFrames);
void FramesTestFault(volatile int *where);
int FramesTestRaise(int sig);

FRAMES_TEST_FRAME int FramesTestCapture(BacktraceFrame *frames, int maxFrames)
{
    int n = BacktraceGetFrames(frames, maxFrames);
    __asm__ volatile("" : "+r"(n));  // keeps this frame: no tail call
    return n;
}

FRAMES_TEST_FRAME int FramesTestRecurse(int depth, BacktraceFrame *frames, int maxFrames)
{
    int n = depth > 0 ? FramesTestRecurse(depth - 1, frames, maxFrames)
                      : FramesTestCapture(frames, maxFrames);
    __asm__ volatile("" : "+r"(n));
    return n;
}

FRAMES_TEST_FRAME int FramesTestDump(int maxFrames)
{
    int n = BacktraceDumpFrames(maxFrames);
    __asm__ volatile("" : "+r"(n));
    return n;
}

FRAMES_TEST_FRAME int FramesTestRaise(int sig)
{
    int r = raise(sig);
    __asm__ volatile("" : "+r"(r));
    return r;
}

FRAMES_TEST_FRAME void FramesTestFault(volatile int *where)
{
    *where = 1;
    __asm__ volatile("" ::: "memory");
}
}

namespace {

std::string RealPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The GNU build ID of the ELF file `path`, read from its section headers on
// disk (not from memory, as the library reads it); empty without one.
std::string ReadBuildIdOfFile(const std::string &path)
{
    const std::string image = ReadFile(path);
    if (image.size() < sizeof(ElfW(Ehdr)) || image.compare(0, SELFMAG, ELFMAG) != 0) {
        return "";
    }
    ElfW(Ehdr) eh;
    std::memcpy(&eh, image.data(), sizeof(eh));
    for (size_t i = 0; i < eh.e_shnum; i++) {
        ElfW(Shdr) sh;
        const size_t at = eh.e_shoff + i * sizeof(sh);
        if (at + sizeof(sh) > image.size()) {
            break;
        }
        std::memcpy(&sh, image.data() + at, sizeof(sh));
        if (sh.sh_type != SHT_NOTE || sh.sh_offset + sh.sh_size > image.size()) {
            continue;
        }
        size_t pos = sh.sh_offset;
        const size_t end = sh.sh_offset + sh.sh_size;
        while (pos + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) nh;
            std::memcpy(&nh, image.data() + pos, sizeof(nh));
            pos += sizeof(nh);
            const size_t name = (nh.n_namesz + 3u) & ~size_t{3};
            const size_t desc = (nh.n_descsz + 3u) & ~size_t{3};
            if (pos + name + desc > end) {
                break;
            }
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
                image.compare(pos, 4, std::string("GNU\0", 4)) == 0) {
                return image.substr(pos + name, nh.n_descsz);
            }
            pos += name + desc;
        }
    }
    return "";
}

// The same, read once per file.
std::string FileBuildId(const std::string &path)
{
    static std::map<std::string, std::string> known;
    auto found = known.find(path);
    if (found == known.end()) {
        found = known.emplace(path, ReadBuildIdOfFile(path)).first;
    }
    return found->second;
}

std::string Hex(const unsigned char *bytes, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out;
}

std::string Hex(const std::string &bytes)
{
    return Hex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

std::string BuildIdOf(const BacktraceFrame &frame)
{
    return std::string(reinterpret_cast<const char *>(frame.buildId), frame.buildIdSize);
}

// The function that `pc` lies in, as the dynamic linker names it.
void *FunctionAt(uintptr_t pc)
{
    Dl_info info{};
    return dladdr(reinterpret_cast<void *>(pc), &info) != 0 ? info.dli_saddr : nullptr;
}

// Checks `frame` against what dladdr and the module's file on disk say.
void ExpectFrameMatchesItsModule(const BacktraceFrame &frame)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(frame.pc), &info), 0) << std::hex << frame.pc;
    ASSERT_NE(info.dli_fname, nullptr);
    const std::string path = info.dli_fname[0] != '\0' ? info.dli_fname : "/proc/self/exe";
    EXPECT_EQ(RealPath(frame.modulePath), RealPath(path));
    // Every module here has its first loadable segment at address 0 of its
    // file, so that its lowest mapping is its load base.
    EXPECT_EQ(frame.moduleBase, reinterpret_cast<uintptr_t>(info.dli_fbase)) << path;
    EXPECT_EQ(frame.relPc, frame.pc - frame.moduleBase);
    EXPECT_EQ(Hex(BuildIdOf(frame)), Hex(FileBuildId(path))) << path;
}

// Two copies of the test library in a folder of their own, removed at the end.
class LibraryCopies {
public:
    explicit LibraryCopies(int count)
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/osal-frames-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        mFolder = pattern;
        const std::string image = ReadFile(OSAL_TEST_TWICE_LIB);
        for (int i = 0; i < count; i++) {
            const std::string path = mFolder + "/libtwice" + std::to_string(i) + ".so";
            std::ofstream(path, std::ios::binary) << image;
            mPaths.push_back(path);
        }
        mValid = !image.empty();
    }
    ~LibraryCopies()
    {
        for (void *handle : mHandles) {
            (void)dlclose(handle);
        }
        for (const std::string &path : mPaths) {
            (void)unlink(path.c_str());
        }
        if (!mFolder.empty()) {
            (void)rmdir(mFolder.c_str());
        }
    }
    LibraryCopies(const LibraryCopies &) = delete;
    LibraryCopies &operator=(const LibraryCopies &) = delete;

    bool Valid() const { return mValid; }
    const std::string &Path(int i) const { return mPaths[static_cast<size_t>(i)]; }

    using CaptureFn = int (*)(BacktraceFrame *, int);
    // Opens copy i; null with a failure when it cannot.
    CaptureFn Open(int i)
    {
        void *handle = dlopen(Path(i).c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        if (handle == nullptr) {
            return nullptr;
        }
        mHandles.push_back(handle);
        return reinterpret_cast<CaptureFn>(dlsym(handle, "TwiceCapture"));
    }

private:
    std::string mFolder;
    std::vector<std::string> mPaths;
    std::vector<void *> mHandles;
    bool mValid = false;
};

TEST(BacktraceFramesTest, FirstFrameIsTheCallerAndEveryFrameNamesItsModule)
{
    ASSERT_EQ(BacktracePrepare(), 0);
    BacktraceFrame frames[BACKTRACE_FRAMES_MAX];
    const int n = FramesTestCapture(frames, BACKTRACE_FRAMES_MAX);
    ASSERT_GE(n, 2);
    EXPECT_EQ(FunctionAt(frames[0].pc), reinterpret_cast<void *>(&FramesTestCapture));
    EXPECT_EQ(RealPath(frames[0].modulePath), RealPath("/proc/self/exe"));
    EXPECT_GT(frames[0].buildIdSize, 0u) << "the test program carries a build ID";
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        if (frames[i].modulePath[0] == '\0') {
            continue;  // the kernel's signal return and the like have no module
        }
        ExpectFrameMatchesItsModule(frames[i]);
    }
}

TEST(BacktraceFramesTest, ReportsAtMostTheCountAskedForAndTheLimit)
{
    ASSERT_EQ(BacktracePrepare(), 0);
    struct Case {
        int depth;      // FramesTestRecurse frames above FramesTestCapture
        int maxFrames;
        int want;       // -1: depth + 1 frames or more, all in the test's functions first
    };
    const Case cases[] = {
        {3, 0, 0},
        {3, 1, 1},
        {3, 4, 4},
        {10, BACKTRACE_FRAMES_MAX, -1},
        {100, BACKTRACE_FRAMES_MAX, BACKTRACE_FRAMES_MAX},
        {100, 1000, BACKTRACE_FRAMES_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + ", max " + std::to_string(c.maxFrames));
        std::vector<BacktraceFrame> frames(static_cast<size_t>(std::max(c.maxFrames, 1)) + 1);
        frames.back().pc = 0x5a5a;  // a record past the limit stays untouched
        const int n = FramesTestRecurse(c.depth, frames.data(), c.maxFrames);
        if (c.want >= 0) {
            EXPECT_EQ(n, c.want);
        } else {
            EXPECT_GT(n, c.depth + 1);
            EXPECT_LE(n, BACKTRACE_FRAMES_MAX);
        }
        EXPECT_EQ(frames.back().pc, 0x5a5au);
        for (int i = 0; i < n && i <= c.depth; i++) {
            EXPECT_EQ(FunctionAt(frames[static_cast<size_t>(i)].pc),
                      reinterpret_cast<void *>(i == 0 ? reinterpret_cast<void *>(&FramesTestCapture)
                                                      : reinterpret_cast<void *>(&FramesTestRecurse)))
                << "frame " << i;
        }
    }
}

TEST(BacktraceFramesTest, RefusesNullRecordsAndNegativeCountsWithoutALine)
{
    osaltest::LogCapture capture;
    BacktraceFrame frame{};
    EXPECT_EQ(BacktraceGetFrames(nullptr, 1), -1);
    EXPECT_EQ(BacktraceGetFrames(&frame, -1), -1);
    EXPECT_EQ(BacktraceDumpFrames(-1), -1);
    EXPECT_EQ(capture.Count(), 0u);
}

TEST(BacktraceFramesTest, DumpLogsOneLinePerFrameWithRelativePcModuleAndBuildId)
{
    ASSERT_EQ(BacktracePrepare(), 0);
    osaltest::LogCapture capture;
    const int n = FramesTestDump(BACKTRACE_FRAMES_MAX);
    ASSERT_GE(n, 2);
    const std::vector<osaltest::LogLine> lines = capture.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(n));
    const std::regex kLine(R"(#(\d\d) pc ([0-9a-f]{16})  (.+?)( \(BuildId: ([0-9a-f]+)\))?)");
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i].text);
        EXPECT_EQ(lines[i].level, osaltest::kLogInfo);
        EXPECT_EQ(lines[i].tag, std::optional<std::string>("DEBUG"));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i].text, m, kLine));
        EXPECT_EQ(std::stoi(m[1].str()), static_cast<int>(i));
        const std::string module = m[3].str();
        if (module == "<unknown>") {
            EXPECT_FALSE(m[4].matched);
            continue;
        }
        const uintptr_t rel = std::stoull(m[2].str(), nullptr, 16);
        Dl_info info{};
        if (module[0] != '/') {
            continue;  // a module without a file (the kernel's vDSO)
        }
        if (i == 0) {
            // The caller of BacktraceDumpFrames, in this program.
            EXPECT_EQ(RealPath(module), RealPath("/proc/self/exe"));
            ASSERT_NE(dladdr(reinterpret_cast<void *>(&FramesTestDump), &info), 0);
            const uintptr_t pc = reinterpret_cast<uintptr_t>(info.dli_fbase) + rel;
            EXPECT_EQ(FunctionAt(pc), reinterpret_cast<void *>(&FramesTestDump));
        }
        const std::string fileId = Hex(FileBuildId(module));
        EXPECT_EQ(m[4].matched ? m[5].str() : "", fileId);
    }
    EXPECT_EQ(lines[0].fmt, "#%{public}02d pc %{public}016lx  %{public}s (BuildId: %{public}s)");
}

// Two copies of one library, loaded at two bases: the same code has the same
// relative pc in both, and the same build ID.
TEST(BacktraceFramesTest, LibraryLoadedTwiceGivesTheSameRelativePc)
{
    LibraryCopies copies(2);
    ASSERT_TRUE(copies.Valid());
    LibraryCopies::CaptureFn first = copies.Open(0);
    LibraryCopies::CaptureFn second = copies.Open(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(BacktracePrepare(), 0);
    BacktraceFrame a[4];
    BacktraceFrame b[4];
    ASSERT_GE(first(a, 4), 2);
    ASSERT_GE(second(b, 4), 2);
    EXPECT_EQ(FunctionAt(a[0].pc), reinterpret_cast<void *>(first));
    EXPECT_EQ(FunctionAt(b[0].pc), reinterpret_cast<void *>(second));
    EXPECT_NE(a[0].moduleBase, b[0].moduleBase);
    EXPECT_NE(a[0].pc, b[0].pc);
    EXPECT_EQ(a[0].relPc, b[0].relPc);
    EXPECT_EQ(RealPath(a[0].modulePath), RealPath(copies.Path(0)));
    EXPECT_EQ(RealPath(b[0].modulePath), RealPath(copies.Path(1)));
    EXPECT_EQ(Hex(BuildIdOf(a[0])), Hex(BuildIdOf(b[0])));
    ExpectFrameMatchesItsModule(a[0]);
    ExpectFrameMatchesItsModule(b[0]);
    // Frame 1 is this test's body, in the program, the same for both.
    EXPECT_EQ(RealPath(a[1].modulePath), RealPath("/proc/self/exe"));
}

// The snapshot is what BacktracePrepare saw: a module loaded later is unknown
// until the next BacktracePrepare.
TEST(BacktraceFramesTest, ModuleLoadedAfterTheSnapshotIsUnknownUntilPreparedAgain)
{
    ASSERT_EQ(BacktracePrepare(), 0);
    LibraryCopies copies(1);
    ASSERT_TRUE(copies.Valid());
    LibraryCopies::CaptureFn capture = copies.Open(0);
    ASSERT_NE(capture, nullptr);
    BacktraceFrame frames[2];
    ASSERT_GE(capture(frames, 2), 2);
    EXPECT_STREQ(frames[0].modulePath, "");
    EXPECT_EQ(frames[0].moduleBase, 0u);
    EXPECT_EQ(frames[0].relPc, frames[0].pc);
    EXPECT_EQ(frames[0].buildIdSize, 0u);
    EXPECT_EQ(RealPath(frames[1].modulePath), RealPath("/proc/self/exe"));

    ASSERT_EQ(BacktracePrepare(), 0);
    ASSERT_GE(capture(frames, 2), 2);
    EXPECT_EQ(RealPath(frames[0].modulePath), RealPath(copies.Path(0)));
    ExpectFrameMatchesItsModule(frames[0]);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// An address that no mapping holds (mappings begin above the first pages);
// not null, which the undefined-behaviour checker would stop at first.
volatile int *const kUnmapped = reinterpret_cast<volatile int *>(16);

// What a SIGSEGV handler saw; written by the handler, read after it.
struct HandlerRecord {
    uintptr_t faultPc;
    int captured;
    int dumped;
    BacktraceFrame frames[BACKTRACE_FRAMES_MAX];
    int lines;
    char text[BACKTRACE_FRAMES_MAX][512];
};
HandlerRecord gHandler;
sigjmp_buf gBackFromFault;

// A sink that only copies into gHandler: no allocation, no lock.
void StaticSink(void *, const PlatformLogRecord *record)
{
    if (gHandler.lines < BACKTRACE_FRAMES_MAX) {
        (void)snprintf(gHandler.text[gHandler.lines], sizeof(gHandler.text[0]), "%s", record->text);
        gHandler.lines++;
    }
}

uintptr_t InterruptedPc(void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
#error "the interrupted pc of this architecture"
#endif
}

// Whether the unwinder steps past the kernel's signal frame into the code
// that was interrupted (an unwinder without unwind information for the
// C library's signal return stops there): a raised signal's handler captures.
BacktraceFrame gProbeFrames[BACKTRACE_FRAMES_MAX];
int gProbeCount;
void CaptureOnProbe(int)
{
    gProbeCount = BacktraceGetFrames(gProbeFrames, BACKTRACE_FRAMES_MAX);
}

void CaptureOnFault(int, siginfo_t *, void *context)
{
    gHandler.faultPc = InterruptedPc(context);
    gHandler.captured = BacktraceGetFrames(gHandler.frames, BACKTRACE_FRAMES_MAX);
    gHandler.dumped = BacktraceDumpFrames(BACKTRACE_FRAMES_MAX);
    siglongjmp(gBackFromFault, 1);
}

// Ends the child with a message on standard error (without allocating) when
// `ok` is false.
void Require(bool ok, const char *what)
{
    if (!ok) {
        (void)!write(STDERR_FILENO, what, strlen(what));
        (void)!write(STDERR_FILENO, "\n", 1);
        _exit(1);
    }
}

// The capture in a fatal signal's handler, with mmap, brk and futex refused
// by the kernel and every allocation failed: it must need none of them.
TEST(BacktraceFramesTest, CapturesInASegvHandlerWithoutAllocatingOrLocking)
{
    OSAL_REQUIRE_SYSCALL_FAULTS();
    EXPECT_EXIT(
        {
            Require(BacktracePrepare() == 0, "BacktracePrepare failed");
            Require(signal(SIGUSR1, CaptureOnProbe) != SIG_ERR && FramesTestRaise(SIGUSR1) == 0,
                    "the probe signal failed");
            static bool crossesSignalFrames = false;
            for (int i = 0; i < gProbeCount; i++) {
                crossesSignalFrames = crossesSignalFrames ||
                                      FunctionAt(gProbeFrames[i].pc) == reinterpret_cast<void *>(&FramesTestRaise);
            }
            const bool allocFaults = osaltest::AllocFaultsAvailable();
            static char altStack[64 * 1024];
            stack_t stack{};
            stack.ss_sp = altStack;
            stack.ss_size = sizeof(altStack);
            Require(sigaltstack(&stack, nullptr) == 0, "sigaltstack failed");
            struct sigaction action {};
            action.sa_sigaction = CaptureOnFault;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            Require(sigaction(SIGSEGV, &action, nullptr) == 0, "sigaction failed");
            PlatformLogSetSink(StaticSink, nullptr);
            // mmap last: installing a filter allocates. A sanitizer's runtime
            // maps memory of its own along the way, so it keeps mmap.
            Require(osaltest::FailSyscall(SYS_futex, EPERM) && osaltest::FailSyscall(SYS_brk, ENOMEM) &&
                        (kSanitized || osaltest::FailSyscall(SYS_mmap, EPERM)),
                    "seccomp filter not installed");
            if (allocFaults) {
                osaltest::FailAllocationAt(1);
            }
            if (sigsetjmp(gBackFromFault, 1) == 0) {
                FramesTestFault(kUnmapped);
                Require(false, "no fault");
            }
            if (allocFaults) {
                Require(!osaltest::AllocationFaultHit() && osaltest::AllocationCount() == 0,
                        "the capture allocated");
            }
            Require(gHandler.captured >= 1, "no frame captured in the handler");
            Require(gHandler.dumped == gHandler.captured, "dumped and captured frame counts differ");
            Require(gHandler.lines == gHandler.dumped, "not one line per dumped frame");
            // The faulting instruction is among the frames (after the handler,
            // a sanitizer's own, and the kernel's signal return), in this program.
            // (Unless the unwinder stops at the signal frame, as the probe
            // found: then the handler's own frames are all there is.)
            int at = -1;
            for (int i = 0; i < gHandler.captured && at < 0; i++) {
                if (gHandler.frames[i].pc == gHandler.faultPc) {
                    at = i;
                }
            }
            Require(at >= 0 || !crossesSignalFrames, "the faulting pc is not among the frames");
            if (at >= 0) {
                const BacktraceFrame &fault = gHandler.frames[at];
                Require(fault.buildIdSize > 0 && fault.moduleBase != 0 &&
                            fault.relPc == fault.pc - fault.moduleBase,
                        "the faulting frame has no module");
                Require(at + 1 < gHandler.captured &&
                            gHandler.frames[at + 1].moduleBase == fault.moduleBase,
                        "the faulting function's caller is not in the program");
            }
            Dl_info handlerModule{};
            Require(gHandler.frames[0].buildIdSize > 0 &&
                        dladdr(reinterpret_cast<void *>(&CaptureOnFault), &handlerModule) != 0 &&
                        gHandler.frames[0].moduleBase == reinterpret_cast<uintptr_t>(handlerModule.dli_fbase),
                    "the first frame is not in the handler's module");
            // Every line but the first (the handler's own call site) is its
            // frame as BacktraceGetFrames gave it.
            for (int i = 1; i < gHandler.dumped; i++) {
                const BacktraceFrame &f = gHandler.frames[i];
                char want[512];
                if (f.buildIdSize > 0) {
                    char hex[2 * BACKTRACE_BUILD_ID_SIZE + 1];
                    for (unsigned int b = 0; b < f.buildIdSize; b++) {
                        (void)snprintf(hex + 2 * static_cast<size_t>(b), 3, "%02x", f.buildId[b]);
                    }
                    (void)snprintf(want, sizeof(want), "#%02d pc %016lx  %s (BuildId: %s)", i,
                                   static_cast<unsigned long>(f.relPc), f.modulePath, hex);
                } else if (f.modulePath[0] != '\0') {
                    (void)snprintf(want, sizeof(want), "#%02d pc %016lx  %s", i,
                                   static_cast<unsigned long>(f.relPc), f.modulePath);
                } else {
                    (void)snprintf(want, sizeof(want), "#%02d pc %016lx  <unknown>", i,
                                   static_cast<unsigned long>(f.pc));
                }
                if (strcmp(want, gHandler.text[i]) != 0) {
                    (void)!write(STDERR_FILENO, gHandler.text[i], strlen(gHandler.text[i]));
                    Require(false, " <- a line differs from its frame");
                }
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A handler that was there before the crash handler: it says so, and gives
// the signal back to the default action, so that a fault kills when it comes
// again, and a raised signal when it is raised again here.
void PreviousHandler(int sig, siginfo_t *info, void *)
{
    char line[64];
    const int n = snprintf(line, sizeof(line), "previous handler: %d code %d\n", sig, info->si_code);
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
    signal(sig, SIG_DFL);
    if (info->si_code <= 0) {
        raise(sig);  // pending until the handler returns
    }
}

void WriteNull()
{
    FramesTestFault(kUnmapped);
}
void Abort()
{
    abort();
}
void RaiseBus()
{
    raise(SIGBUS);
}
void RaiseFpe()
{
    raise(SIGFPE);
}

TEST(BacktraceCrashHandlerTest, LogsTheSignalAndFramesThenDiesByTheSameSignal)
{
    const std::string kFrames = R"(#00 pc [0-9a-f]{16}  [^ ]*)";
    struct Case {
        const char *what;
        int sig;
        void (*trigger)();
        bool previous;        // a handler of the test's own was installed first
        std::string pattern;  // standard error of the child
    };
    const Case cases[] = {
        {"write to an unmapped address", SIGSEGV, WriteNull, false,
         R"(Fatal signal 11 \(SIGSEGV\), code 1, fault addr 0x10[^0-9a-f].*)" + kFrames +
             R"(frames_test \(BuildId: [0-9a-f]+\))"},
        {"unmapped write, handler before", SIGSEGV, WriteNull, true,
         R"(Fatal signal 11 \(SIGSEGV\), code 1.*)" + kFrames + ".*previous handler: 11 code 1"},
        {"abort", SIGABRT, Abort, false, R"(Fatal signal 6 \(SIGABRT\), code -6.*)" + kFrames},
        {"raised SIGBUS", SIGBUS, RaiseBus, false, R"(Fatal signal 7 \(SIGBUS\), code -6.*)" + kFrames},
        {"raised SIGFPE, handler before", SIGFPE, RaiseFpe, true,
         R"(Fatal signal 8 \(SIGFPE\), code -6.*)" + kFrames + ".*previous handler: 8 code -6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                // The default action first, whatever a sanitizer put there.
                for (int sig : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) {
                    signal(sig, SIG_DFL);
                }
                if (c.previous) {
                    struct sigaction action {};
                    action.sa_sigaction = PreviousHandler;
                    action.sa_flags = SA_SIGINFO;
                    sigaction(c.sig, &action, nullptr);
                }
                if (BacktraceInstallCrashHandler() != 0 || BacktraceInstallCrashHandler() != 0) {
                    _exit(3);
                }
                c.trigger();
                _exit(4);
            },
            testing::KilledBySignal(c.sig), c.pattern);
    }
}

// Capturing and preparing install nothing: the fatal signals keep the
// actions they had.
TEST(BacktraceCrashHandlerTest, NothingIsInstalledUnlessAskedFor)
{
    const int kFatal[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};
    struct sigaction before[7];
    for (int i = 0; i < 7; i++) {
        ASSERT_EQ(sigaction(kFatal[i], nullptr, &before[i]), 0);
    }
    ASSERT_EQ(BacktracePrepare(), 0);
    BacktraceFrame frames[4];
    EXPECT_GT(BacktraceGetFrames(frames, 4), 0);
    {
        osaltest::LogCapture capture;
        EXPECT_GT(BacktraceDumpFrames(4), 0);
    }
    for (int i = 0; i < 7; i++) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(kFatal[i], nullptr, &now), 0);
        EXPECT_EQ(reinterpret_cast<void *>(now.sa_handler), reinterpret_cast<void *>(before[i].sa_handler))
            << "signal " << kFatal[i];
    }
}

}  // namespace
