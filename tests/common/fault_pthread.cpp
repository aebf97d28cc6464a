// SPDX-License-Identifier: Apache-2.0
// An interposed pthread_create that can be told to fail once, and an
// interposed pthread_mutexattr_setprotocol that can be told to refuse
// priority inheritance, as a platform without it does. The test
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
std::atomic<bool> gRefuseInheritance{false};

using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using SetProtocolFn = int (*)(pthread_mutexattr_t *, int);

// The C library's definitions, looked up while the program loads, before any
// thread of it exists, and then only read: a function-local static would be
// initialised by whichever thread came first, through the C++ runtime's
// guard, which helgrind does not follow. A call made before the lookup (from
// another constructor) looks the definition up on the spot.
CreateFn gNextCreate = nullptr;
SetProtocolFn gNextSetProtocol = nullptr;

__attribute__((constructor)) void ResolveNext()
{
    gNextCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    gNextSetProtocol =
        reinterpret_cast<SetProtocolFn>(dlsym(RTLD_NEXT, "pthread_mutexattr_setprotocol"));
}
}  // namespace

extern "C" int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *,
                                            void *(*)(void *), void *) __attribute__((weak));

namespace osaltest {
void FailPthreadCreateAt(int n)
{
    gFailAt.store(n);
}

void RefusePriorityInheritance(bool refuse)
{
    gRefuseInheritance.store(refuse);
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
    CreateFn next = gNextCreate;
    if (next == nullptr) {
        next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    }
    return next(thread, attr, start, arg);
}

extern "C" int pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol)
{
    if (protocol == PTHREAD_PRIO_INHERIT && gRefuseInheritance.load()) {
        return ENOTSUP;
    }
    SetProtocolFn next = gNextSetProtocol;
    if (next == nullptr) {
        next = reinterpret_cast<SetProtocolFn>(dlsym(RTLD_NEXT, "pthread_mutexattr_setprotocol"));
    }
    return next(attr, protocol);
}
