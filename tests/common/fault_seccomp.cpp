// SPDX-License-Identifier: Apache-2.0
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "common/faults.h"
#include "common/valgrind.h"

namespace osaltest {
namespace {
#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter compares this value before it
// looks at the number.
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "seccomp fault injection: unknown architecture"
#endif

sock_filter Stmt(uint16_t code, uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

// `jt` and `jf` count the instructions to skip after this one; 0 falls through to the next.
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf)
{
    return sock_filter{code, jt, jf, k};
}
}  // namespace

bool SyscallFaultsAvailable()
{
    // Neither valgrind nor qemu-user runs the seccomp system call (qemu
    // answers ENOSYS): ask the kernel whether it would take such a filter.
    uint32_t action = SECCOMP_RET_ERRNO;
    return !RunningOnValgrind() && syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

// Makes system call `nr` fail with `err` without running; with `argIndex` in 0 to 5, only when
// that argument equals `argValue`, otherwise whatever the arguments. An installed filter cannot be
// removed and passes to later children.
bool FailSyscall(long nr, int err, int argIndex, uint64_t argValue)
{
    std::vector<sock_filter> prog;
    // Instructions after a test jump forward to "allow" (the last one).
    prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 0));  // jf patched
    prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 0));
    // A filter loads 32-bit words, so both halves of the 64-bit argument must match in turn.
    if (argIndex >= 0 && argIndex < 6) {
        const auto base = static_cast<uint32_t>(offsetof(seccomp_data, args) +
                                                sizeof(uint64_t) * static_cast<size_t>(argIndex));
        prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, base));  // low word (little-endian)
        prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(argValue), 0, 0));
        prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, base + 4));
        prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(argValue >> 32), 0, 0));
    }
    prog.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)));
    prog.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const size_t allow = prog.size() - 1;
    // The target is known only now. Without an argument test there are 6 instructions and `allow`
    // is 5: the jump at 1 gets 3, the one at 3 gets 1.
    for (size_t i = 0; i < prog.size(); i++) {
        if (BPF_CLASS(prog[i].code) == BPF_JMP) {
            prog[i].jf = static_cast<uint8_t>(allow - i - 1);
        }
    }
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    // Without CAP_SYS_ADMIN the kernel refuses a filter unless this is set; it cannot be unset.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    // TSYNC puts the filter on every thread; a thread that cannot follow gives a positive thread
    // id, so only 0 is success.
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) == 0;
}

}  // namespace osaltest
