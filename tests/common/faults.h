// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_FAULTS_H
#define OSAL_TESTS_FAULTS_H

#include <cstdint>

namespace osaltest {

// Makes the n-th next pthread_create of the process (1: the next one) fail
// with EAGAIN; 0 turns the fault off. Works in every build, sanitizers too.
void FailPthreadCreateAt(int n);
// From now on (true) pthread_mutexattr_setprotocol refuses PTHREAD_PRIO_INHERIT
// with ENOTSUP, in every caller of the process; false: it works again.
void RefusePriorityInheritance(bool refuse);

// Installs a seccomp filter on every thread of the calling process that fails
// system call `nr` with `err`; with argIndex >= 0 only when that argument
// equals `argValue`. Irreversible: use it in a child process only.
// Returns false (and sets errno) when the filter cannot be installed.
bool FailSyscall(long nr, int err, int argIndex = -1, uint64_t argValue = 0);

// False where seccomp filters cannot be installed: under valgrind and under
// qemu-user, neither of which runs the seccomp system call.
bool SyscallFaultsAvailable();

// Allocation faults, in test programs built with ALLOC_FAULTS (glibc builds
// without sanitizers): the n-th next allocation of the calling thread fails
// (1: the next one): malloc, calloc, realloc, the aligned forms, and operator
// new, which goes through malloc. 0 turns the fault off.
// AllocFaultsAvailable() tells whether a fault really reaches both malloc and
// operator new here (under valgrind only with the options of
// scripts/valgrind-run.sh); it arms and disarms a fault to find out.
// Arming a fault and reading LiveAllocations first make what the C++ runtime
// keeps per thread from its first exception on, on the calling thread: no
// test needs to throw one beforehand for its readings to balance.
bool AllocFaultsAvailable();
void FailAllocationAt(long n);
// Allocations made by the calling thread since the last FailAllocationAt.
long AllocationCount();
// True once the armed fault has been injected.
bool AllocationFaultHit();
// Blocks of the malloc family (operator new included) that the whole process
// holds: allocated and not yet freed. Only differences between two readings
// mean anything; 0 where allocation faults are unavailable.
long LiveAllocations();
// The bytes of those blocks (their usable sizes, malloc's headers not
// counted); likewise only differences mean anything.
long LiveBytes();

}  // namespace osaltest

// Skips the calling test where FailAllocationAt cannot reach the code under
// test (AllocFaultsAvailable). One wording wherever it is used.
#define OSAL_REQUIRE_ALLOC_FAULTS()                                                            \
    do {                                                                                       \
        if (!::osaltest::AllocFaultsAvailable()) {                                             \
            GTEST_SKIP() << "allocation faults need the test's malloc interposer: a glibc build " \
                            "without sanitizers (valgrind: with scripts/valgrind-run.sh)";        \
        }                                                                                      \
    } while (0)

// Skips the calling test where FailSyscall cannot work.
#define OSAL_REQUIRE_SYSCALL_FAULTS()                                                          \
    do {                                                                                       \
        if (!::osaltest::SyscallFaultsAvailable()) {                                           \
            GTEST_SKIP() << "system-call faults need seccomp, which valgrind and qemu-user do not run"; \
        }                                                                                      \
    } while (0)

#endif  // OSAL_TESTS_FAULTS_H
