#ifndef OSAL_TESTS_CHILD_H
#define OSAL_TESTS_CHILD_H

// Running a case in a fresh process: the test binary is re-executed (gtest's
// "threadsafe" death-test style, set by the test main), so the child starts
// single-threaded, with the library's once-per-process state unbuilt, and may
// start threads under ThreadSanitizer. Failures of EXPECT/ASSERT inside the
// body make the child exit 1; the parent shows the child's standard error,
// where each failure is also printed.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace osaltest {
// Runs `body`, then ends the process through std::exit (static destructors
// run as in a normal exit) with 0, or 1 when an expectation failed. gtest
// forwards no events from a death-test child, so each failure of the body is
// collected here and printed on standard error, which the parent shows.
template <typename Body>
[[noreturn]] void RunChildBody(Body &&body)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
    }
    bool failed = ::testing::Test::HasFailure();
    for (int i = 0; i < results.size(); i++) {
        const ::testing::TestPartResult &result = results.GetTestPartResult(i);
        if (result.failed()) {
            failed = true;
            std::fprintf(stderr, "%s:%d: %s\n",
                         result.file_name() != nullptr ? result.file_name() : "?",
                         result.line_number(), result.summary());
        }
    }
    std::exit(failed ? 1 : 0);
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
