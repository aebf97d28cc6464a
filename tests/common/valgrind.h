// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_VALGRIND_H
#define OSAL_TESTS_VALGRIND_H

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define OSAL_HAVE_VALGRIND_H 1
#endif
#endif

namespace osaltest {
// True when the test program runs under valgrind.
inline bool RunningOnValgrind()
{
#ifdef OSAL_HAVE_VALGRIND_H
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}
}  // namespace osaltest

#endif  // OSAL_TESTS_VALGRIND_H
