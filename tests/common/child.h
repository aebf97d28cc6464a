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
// not show: print them on standard error as well.
class StderrFailurePrinter : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (result.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n",
                         result.file_name() != nullptr ? result.file_name() : "?",
                         result.line_number(), result.summary());
        }
    }
};

// Runs `body`, then ends the process through std::exit (static destructors
// run as in a normal exit) with 0, or 1 when an expectation failed.
template <typename Body>
[[noreturn]] void RunChildBody(Body &&body)
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new StderrFailurePrinter);  // owned by gtest
    body();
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
