// SPDX-License-Identifier: Apache-2.0
// An interposed pthread_create that can be told to fail once. The test
// program's definition takes precedence over the C library's for every caller
// in the process (std::thread inside libosal.so included); otherwise it
// forwards, through a sanitizer's interceptor where one is linked in.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "common/faults.h"

namespace {
std::atomic<int> gFailAt{0};

using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
}  // namespace

extern "C" int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *,
                                            void *(*)(void *), void *) __attribute__((weak));

namespace osaltest {
void FailPthreadCreateAt(int n)
{
    gFailAt.store(n);
}
}  // namespace osaltest

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg)
{
    int n = gFailAt.load();
    while (n > 0) {
        if (gFailAt.compare_exchange_weak(n, n - 1)) {
            if (n == 1) {
                return EAGAIN;
            }
            break;
        }
    }
    if (__interceptor_pthread_create != nullptr) {
        return __interceptor_pthread_create(thread, attr, start, arg);
    }
    static const CreateFn next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attr, start, arg);
}
