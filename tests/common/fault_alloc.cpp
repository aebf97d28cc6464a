// SPDX-License-Identifier: Apache-2.0
// Allocation faults for glibc builds without sanitizers: the test program's
// malloc family takes precedence over the C library's for the whole process
// and forwards to glibc's own entry points. Every entry point a program or
// library can reach is here (the aligned ones too), so that the count of live
// blocks stays exact. operator new goes through malloc, so it throws
// std::bad_alloc when the fault hits it.
//
// Under valgrind (run with --soname-synonyms=somalloc=nouserintercepts, as
// scripts/valgrind-run.sh does) these functions stay in place and glibc's
// entry points they forward to are valgrind's, so memcheck still sees every
// block. valgrind also replaces the C++ runtime's operator new, which would
// bypass malloc: the weak forms below keep it on malloc's path (a program
// with operator new of its own keeps that one, which must go through malloc).
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "common/faults.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {
// Per thread, so that other threads of the test runner are not hit.
thread_local long tFailAt = 0;
thread_local long tCount = 0;
thread_local bool tHit = false;

// Blocks handed out and not yet given back, by every thread. Blocks that the
// dynamic linker made before this program's functions took over are never
// counted, so only differences between two readings mean anything.
long gLive = 0;  // atomic builtins only: no constructor, usable before main
long gLiveBytes = 0;  // their usable sizes, likewise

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

void *Counted(void *block)
{
    if (block != nullptr) {
        __atomic_add_fetch(&gLive, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&gLiveBytes, static_cast<long>(malloc_usable_size(block)), __ATOMIC_RELAXED);
    }
    return block;
}

// Before `block` is freed.
void Released(void *block)
{
    __atomic_sub_fetch(&gLive, 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&gLiveBytes, static_cast<long>(malloc_usable_size(block)), __ATOMIC_RELAXED);
}

// Reached through volatile pointers, so that the compiler cannot drop a probe
// allocation that is freed at once (clang does so with new-expressions).
void *(*volatile gProbeMalloc)(size_t) = &malloc;
void *(*volatile gProbeNew)(std::size_t, const std::nothrow_t &) noexcept = &::operator new;
void (*volatile gProbeDelete)(void *) noexcept = &::operator delete;
}  // namespace

namespace osaltest {
bool AllocFaultsAvailable()
{
    // Both paths must meet the fault: malloc, and operator new, which valgrind
    // serves by itself unless the program keeps its own.
    FailAllocationAt(1);
    void *block = gProbeMalloc(1);
    const bool mallocFails = block == nullptr;
    std::free(block);
    FailAllocationAt(1);
    void *object = gProbeNew(1, std::nothrow);
    const bool newFails = object == nullptr && AllocationFaultHit();
    gProbeDelete(object);
    FailAllocationAt(0);
    return mallocFails && newFails;
}

// The C++ runtime keeps some state per thread from its first exception on
// (libc++abi allocates it then, and a thread-specific slot may grow with it;
// libc++'s nothrow operator new throws inside): a throw and catch before the
// thread's first reading of live blocks or armed fault makes it exist
// already, so that no reading counts it as left behind by the call under
// test.
static __attribute__((noinline)) void MakeExceptionStateOnce()
{
    thread_local bool made = false;
    if (made) {
        return;
    }
    made = true;
    try {
        throw std::bad_alloc();
    } catch (const std::bad_alloc &) {
    }
}

void FailAllocationAt(long n)
{
    if (n > 0) {
        MakeExceptionStateOnce();
    }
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

long LiveAllocations()
{
    MakeExceptionStateOnce();  // so that no later first throw counts as a leak
    return __atomic_load_n(&gLive, __ATOMIC_RELAXED);
}

long LiveBytes()
{
    MakeExceptionStateOnce();
    return __atomic_load_n(&gLiveBytes, __ATOMIC_RELAXED);
}
}  // namespace osaltest

extern "C" {
void *malloc(size_t size)
{
    return ShouldFail() ? nullptr : Counted(__libc_malloc(size));
}

void *calloc(size_t count, size_t size)
{
    return ShouldFail() ? nullptr : Counted(__libc_calloc(count, size));
}

void *realloc(void *ptr, size_t size)
{
    if (ptr == nullptr) {
        return ShouldFail() ? nullptr : Counted(__libc_realloc(nullptr, size));
    }
    if (size == 0) {
        Released(ptr);  // glibc frees the block and returns null
        return __libc_realloc(ptr, 0);
    }
    // Moved or not, one block stays; on failure the old one stays.
    if (ShouldFail()) {
        return nullptr;
    }
    const long before = static_cast<long>(malloc_usable_size(ptr));
    void *moved = __libc_realloc(ptr, size);
    if (moved != nullptr) {
        __atomic_add_fetch(&gLiveBytes, static_cast<long>(malloc_usable_size(moved)) - before, __ATOMIC_RELAXED);
    }
    return moved;
}

void free(void *ptr)
{
    if (ptr != nullptr) {
        Released(ptr);
    }
    __libc_free(ptr);
}

void *memalign(size_t alignment, size_t size)
{
    return ShouldFail() ? nullptr : Counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    // glibc's own checks: a power of two that is a multiple of sizeof(void *).
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
        return EINVAL;
    }
    void *block = memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    *out = block;
    return 0;
}

void *valloc(size_t size)
{
    return ShouldFail() ? nullptr : Counted(__libc_valloc(size));
}

void *pvalloc(size_t size)
{
    return ShouldFail() ? nullptr : Counted(__libc_pvalloc(size));
}
}

// operator new and delete over malloc and free (see the top of the file). The
// array, sized and nothrow forms go through the plain pair, so that a program
// that replaces only that pair keeps every block on its own books.
// GCC pairs the free below with the operator new it sees inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
void *NewBlock(std::size_t size)
{
    return std::malloc(size == 0 ? 1 : size);
}

void *NewAligned(std::size_t size, std::align_val_t alignment)
{
    const auto align = static_cast<std::size_t>(alignment);
    return memalign(align < sizeof(void *) ? sizeof(void *) : align, size == 0 ? 1 : size);
}
}  // namespace

__attribute__((weak)) void *operator new(std::size_t size)
{
    void *block = NewBlock(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

__attribute__((weak)) void *operator new[](std::size_t size)
{
    return operator new(size);
}

__attribute__((weak)) void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return NewBlock(size);
}

__attribute__((weak)) void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}

__attribute__((weak)) void *operator new(std::size_t size, std::align_val_t alignment)
{
    void *block = NewAligned(size, alignment);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

__attribute__((weak)) void *operator new[](std::size_t size, std::align_val_t alignment)
{
    return operator new(size, alignment);
}

__attribute__((weak)) void *operator new(std::size_t size, std::align_val_t alignment,
                                         const std::nothrow_t &) noexcept
{
    return NewAligned(size, alignment);
}

__attribute__((weak)) void *operator new[](std::size_t size, std::align_val_t alignment,
                                           const std::nothrow_t &) noexcept
{
    return NewAligned(size, alignment);
}

__attribute__((weak)) void operator delete(void *ptr) noexcept
{
    std::free(ptr);
}

__attribute__((weak)) void operator delete[](void *ptr) noexcept
{
    operator delete(ptr);
}

__attribute__((weak)) void operator delete(void *ptr, std::size_t) noexcept
{
    operator delete(ptr);
}

__attribute__((weak)) void operator delete[](void *ptr, std::size_t) noexcept
{
    operator delete(ptr);
}

__attribute__((weak)) void operator delete(void *ptr, const std::nothrow_t &) noexcept
{
    operator delete(ptr);
}

__attribute__((weak)) void operator delete[](void *ptr, const std::nothrow_t &) noexcept
{
    operator delete(ptr);
}

__attribute__((weak)) void operator delete(void *ptr, std::align_val_t) noexcept
{
    std::free(ptr);
}

__attribute__((weak)) void operator delete[](void *ptr, std::align_val_t) noexcept
{
    std::free(ptr);
}

__attribute__((weak)) void operator delete(void *ptr, std::size_t, std::align_val_t) noexcept
{
    std::free(ptr);
}

__attribute__((weak)) void operator delete[](void *ptr, std::size_t, std::align_val_t) noexcept
{
    std::free(ptr);
}

__attribute__((weak)) void operator delete(void *ptr, std::align_val_t, const std::nothrow_t &) noexcept
{
    std::free(ptr);
}

__attribute__((weak)) void operator delete[](void *ptr, std::align_val_t, const std::nothrow_t &) noexcept
{
    std::free(ptr);
}
