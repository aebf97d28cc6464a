// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_CHILD_H
#define OSAL_TESTS_CHILD_H

// Running a case in a fresh process: the test binary is re-executed (gtest's
// "threadsafe" death-test style, set by the test main), so the child starts
// single-threaded, with the library's once-per-process state unbuilt, and may
// start threads under ThreadSanitizer. Failures of EXPECT/ASSERT inside the
// body make the child exit 1; the parent shows the child's standard error,
// where each failure is also printed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace osaltest {
// gtest prints failures on standard output, which the parent of a child does
// not show, and a child forwards no events to listeners: print the failures
// recorded so far on standard error.
inline void PrintFailuresToStderr()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return;
    }
    const ::testing::TestResult *result = info->result();
    for (int i = 0; i < result->total_part_count(); i++) {
        const ::testing::TestPartResult &part = result->GetTestPartResult(i);
        if (part.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
                         part.line_number(), part.summary());
        }
    }
}

// Runs `body`, then ends the process through std::exit (static destructors
// run as in a normal exit) with 0, or 1 when an expectation failed, whose
// failures it prints on standard error first.
template <typename Body>
[[noreturn]] void RunChildBody(Body &&body)
{
    body();
    PrintFailuresToStderr();
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}
}  // namespace osaltest

// OSAL_EXPECT_IN_CHILD({ ... }): the braced body runs in a child, which must
// exit with code 0.
#define OSAL_EXPECT_IN_CHILD(...) OSAL_EXPECT_IN_CHILD_STDERR("", __VA_ARGS__)

// As above, and the child's standard error must match `pattern`.
#define OSAL_EXPECT_IN_CHILD_STDERR(pattern, ...)                                          \
    do {                                                                                   \
        auto osalChildBody = [&]() __VA_ARGS__;                                            \
        EXPECT_EXIT(::osaltest::RunChildBody(osalChildBody), ::testing::ExitedWithCode(0), \
                    pattern);                                                              \
    } while (0)

#endif  // OSAL_TESTS_CHILD_H
