// Allocation faults for glibc builds without sanitizers: the test program's
// malloc family takes precedence over the C library's for the whole process
// and forwards to glibc's own entry points. operator new goes through malloc,
// so it throws std::bad_alloc when the fault hits it.
#include <cerrno>
#include <cstddef>

#include "common/faults.h"
#include "common/valgrind.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace {
// Per thread, so that other threads of the test runner are not hit.
thread_local long tFailAt = 0;
thread_local long tCount = 0;
thread_local bool tHit = false;

bool ShouldFail()
{
    tCount++;
    if (tFailAt > 0 && --tFailAt == 0) {
        tHit = true;
        errno = ENOMEM;
        return true;
    }
    return false;
}
}  // namespace

namespace osaltest {
bool AllocFaultsAvailable()
{
    // valgrind serves operator new and its own malloc past this interposer.
    return !RunningOnValgrind();
}

void FailAllocationAt(long n)
{
    tFailAt = n;
    tCount = 0;
    tHit = false;
}

long AllocationCount()
{
    return tCount;
}

bool AllocationFaultHit()
{
    return tHit;
}
}  // namespace osaltest

extern "C" {
void *malloc(size_t size)
{
    return ShouldFail() ? nullptr : __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    return ShouldFail() ? nullptr : __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
    return ShouldFail() ? nullptr : __libc_realloc(ptr, size);
}

void free(void *ptr)
{
    __libc_free(ptr);
}
}
