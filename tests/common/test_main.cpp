// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/command.h"

namespace {
// Under a user-mode emulator (CTest runs a cross build's test programs through
// one and names it in OSAL_TEST_EMULATOR: its command line, words separated
// by spaces) the kernel cannot execute the test program itself, so children
// are re-executed through the emulator as well.
void ReexecuteChildrenThroughTheEmulator()
{
    std::vector<std::string> argv = osaltest::EmulatorWords();
    if (argv.empty()) {
        return;
    }
    const std::vector<std::string> own = testing::internal::GetArgvs();
    argv.insert(argv.end(), own.begin(), own.end());
    testing::internal::SetInjectableArgvs(argv);
}
}  // namespace

int main(int argc, char **argv)
{
    // Children re-execute the binary: they start single-threaded, which
    // once-per-process state and ThreadSanitizer both need.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleMock(&argc, argv);
    ReexecuteChildrenThroughTheEmulator();
    return RUN_ALL_TESTS();
}
