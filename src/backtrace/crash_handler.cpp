// SPDX-License-Identifier: Apache-2.0
// The optional crash handler: on a fatal signal, one line with the signal,
// its code and the fault address, the frames of the crashing thread, and then
// the signal goes on to the handler that was there before (or the default
// action), so that the process ends as it would have.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "backtrace/frames.h"
#include "log/log.h"
#include "osal/backtrace.h"

namespace osal::internal {
namespace {

constexpr const char *kTag = "DEBUG";
constexpr size_t kAltStackSize = size_t{64} * 1024;

struct FatalSignal {
    int number;
    const char *name;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},
    {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"}, {SIGTRAP, "SIGTRAP"},
};
constexpr int kFatalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

// The actions that were there before, by the index in kFatalSignals; written
// once, under gInstallMutex, before any handler of ours is installed.
struct sigaction gPrevious[kFatalCount];
std::mutex gInstallMutex;
bool gInstalled = false;  // guarded by gInstallMutex

// The kernel thread id of the thread reporting a crash; 0 when none is.
std::atomic<long> gReporter{0};

int IndexOf(int sig)
{
    for (int i = 0; i < kFatalCount; i++) {
        if (kFatalSignals[i].number == sig) {
            return i;
        }
    }
    return -1;
}

uintptr_t InterruptedPc(void *context)
{
    if (context == nullptr) {
        return 0;
    }
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// Logs the frames from the interrupted instruction on (the handler's own
// frame and the kernel's signal return are left out). An unwinder that cannot
// step past the signal frame leaves the interrupted instruction alone, taken
// from the signal's context.
__attribute__((noinline)) void LogCrashFrames(void *context)
{
    void *pcs[BACKTRACE_FRAMES_MAX + 8];
    const int captured = CaptureReturnAddresses(pcs, BACKTRACE_FRAMES_MAX + 8);
    const uintptr_t interrupted = InterruptedPc(context);
    // pcs[0] lies in CaptureReturnAddresses, pcs[1] here, pcs[2] in the handler.
    int first = -1;
    for (int i = 1; i < captured && i < 8 && interrupted != 0; i++) {
        if (reinterpret_cast<uintptr_t>(pcs[i]) == interrupted) {
            first = i;
            break;
        }
    }
    BacktraceFrame frame;
    if (first < 0 && interrupted != 0) {
        ResolveFrame(interrupted, &frame);
        LogFrame(kLogError, 0, frame);
        return;
    }
    if (first < 0) {
        first = captured > 3 ? 3 : captured;
    }
    int n = 0;
    for (int i = first; i < captured && n < BACKTRACE_FRAMES_MAX; i++) {
        ResolveFrame(reinterpret_cast<uintptr_t>(pcs[i]), &frame);
        LogFrame(kLogError, n++, frame);
    }
    __asm__ volatile("" ::: "memory");
}

// Waits (at most about two seconds) while another thread reports.
void WaitForOtherReporter()
{
    for (int i = 0; i < 200 && gReporter.load(std::memory_order_acquire) != 0; i++) {
        struct timespec step = {0, 10L * 1000 * 1000};
        (void)nanosleep(&step, nullptr);
    }
}

void PassOn(int sig, int index, siginfo_t *info, void *context)
{
    const struct sigaction &previous = gPrevious[index];
    // From now on the signal is handled as it was before the crash handler.
    (void)sigaction(sig, &previous, nullptr);
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(sig);
        return;
    }
    // The default action (or "ignore") once this handler returns: the signal
    // stays blocked until then. A fault that is ignored comes back when the
    // instruction runs again, and the kernel then takes the default action.
    (void)syscall(SYS_tgkill, static_cast<long>(getpid()), syscall(SYS_gettid), sig);
}

void CrashHandler(int sig, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    const int index = IndexOf(sig);
    if (index < 0) {
        errno = savedErrno;
        return;
    }
    const long self = syscall(SYS_gettid);
    long expected = 0;
    if (gReporter.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
        OSAL_LOGE(kTag, "Fatal signal %{public}d (%{public}s), code %{public}d, fault addr %{public}p",
                  sig, kFatalSignals[index].name, info != nullptr ? info->si_code : 0,
                  info != nullptr ? info->si_addr : nullptr);
        LogCrashFrames(context);
        gReporter.store(0, std::memory_order_release);
    } else if (expected != self) {
        WaitForOtherReporter();
    }
    // else: a fatal signal of another kind while this thread reports: passed
    // on without a report of its own.
    PassOn(sig, index, info, context);
    errno = savedErrno;
}

// Gives the calling thread an alternate stack of ours unless it has one.
void EnsureAltStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;  // it has one (or cannot tell): leave it
    }
    // A stack of its own for each thread that asks: it stays mapped for the
    // life of the process, as the thread may use it until it ends.
    const long page = sysconf(_SC_PAGESIZE);
    const size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    const int prot = PROT_READ | PROT_WRITE;
    // An anonymous mapping takes -1 for its descriptor (cppcheck knows only files).
    // cppcheck-suppress invalidFunctionArg
    void *map = mmap(nullptr, kAltStackSize + guard, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        return;  // the handler then runs on the thread's stack
    }
    (void)mprotect(map, guard, PROT_NONE);  // an overflow faults instead of running on
    stack_t stack{};
    stack.ss_sp = static_cast<char *>(map) + guard;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        (void)munmap(map, kAltStackSize + guard);
    }
}

}  // namespace
}  // namespace osal::internal

int BacktraceInstallCrashHandler(void)
{
    using namespace osal::internal;
    std::lock_guard<std::mutex> lock(gInstallMutex);
    if (PrepareFrames() != 0) {
        return -1;
    }
    EnsureAltStack();
    if (gInstalled) {
        return 0;
    }
    struct sigaction action {};
    action.sa_sigaction = CrashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    (void)sigemptyset(&action.sa_mask);
    for (int i = 0; i < kFatalCount; i++) {
        if (sigaction(kFatalSignals[i].number, nullptr, &gPrevious[i]) != 0) {
            OSAL_LOGE(kTag, "%{public}s: sigaction %{public}d failed", "BacktraceInstallCrashHandler",
                      kFatalSignals[i].number);
            return -1;
        }
    }
    for (int i = 0; i < kFatalCount; i++) {
        if (sigaction(kFatalSignals[i].number, &action, nullptr) != 0) {
            OSAL_LOGE(kTag, "%{public}s: sigaction %{public}d failed", "BacktraceInstallCrashHandler",
                      kFatalSignals[i].number);
            for (int j = 0; j < i; j++) {
                (void)sigaction(kFatalSignals[j].number, &gPrevious[j], nullptr);
            }
            return -1;
        }
    }
    gInstalled = true;
    return 0;
}
