// SPDX-License-Identifier: Apache-2.0
// Replaces the global operator new and delete of the test program with
// counting forms. They also serve the library and the C++ runtime, and go
// through malloc, so that the allocation-fault interposer still reaches them.
#include "live_news.h"

#ifdef OSAL_STR_PARMS_TEST_COUNT_NEW
#include <atomic>
#include <cstdlib>
#include <new>

// GCC pairs the free below with the operator new it sees inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> gLiveNews{0};
}  // namespace

void *operator new(std::size_t size)
{
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    gLiveNews.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        gLiveNews.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

void operator delete(void *p) noexcept
{
    if (p != nullptr) {
        gLiveNews.fetch_sub(1, std::memory_order_relaxed);
        std::free(p);
    }
}

void operator delete(void *p, std::size_t) noexcept
{
    operator delete(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    operator delete(p);
}

long osaltest::LiveNews()
{
    return gLiveNews.load(std::memory_order_relaxed);
}
#else
long osaltest::LiveNews()
{
    return 0;
}
#endif
