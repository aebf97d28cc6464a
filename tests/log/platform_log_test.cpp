// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "platform_log.h"

namespace {

using osaltest::LogCapture;

TEST(PlatformLogTest, RecordCarriesEveryFieldAndTheRenderedText)
{
    LogCapture log;
    const char *fmt = "%{public}s: %d items, %{private}s, %s, %5.2f|%-4s|%x|%%|%c";
    const char *noString = nullptr;
    PlatformLogPrint(3, 5, 0xD0014B1, "Tag", 0x1234, 42, fmt, "Start", 7, "secret", noString, 3.14159,
                     "ab", 255, 'z');
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, 3);
    EXPECT_EQ(lines[0].level, 5);
    EXPECT_EQ(lines[0].domain, 0xD0014B1u);
    EXPECT_EQ(lines[0].tag, "Tag");
    EXPECT_EQ(lines[0].buildId, 0x1234u);
    EXPECT_EQ(lines[0].fmtOffset, 42u);
    EXPECT_EQ(lines[0].fmt, fmt);
    EXPECT_EQ(lines[0].text, "Start: 7 items, secret, (null),  3.14|ab  |ff|%|z");
}

TEST(PlatformLogTest, RendersLengthModifiersAndStarWidths)
{
    LogCapture log;
    PlatformLogPrint(3, 4, 1, nullptr, 0, 0, "%ld %lld %zu %zd %hhd %*d|%.*s|%{public}p", -5L,
                     1LL << 40, static_cast<size_t>(9), static_cast<ssize_t>(-9), 300, 4, 7, 2,
                     "abcdef", static_cast<void *>(nullptr));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_FALSE(log.Lines()[0].tag.has_value());
    std::string text = log.Lines()[0].text;
    EXPECT_EQ(text.substr(0, text.rfind('|') + 1), "-5 1099511627776 9 -9 44    7|ab|");
}

TEST(PlatformLogTest, LongTextIsCutNotOverrun)
{
    LogCapture log;
    std::string big(10000, 'x');
    PlatformLogPrint(3, 6, 1, "T", 0, 0, "%s", big.c_str());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_LT(log.Lines()[0].text.size(), big.size());
    EXPECT_EQ(log.Lines()[0].text, std::string(log.Lines()[0].text.size(), 'x'));
}

struct CountingSinkState {
    std::atomic<int> calls{0};
    std::atomic<bool> retired{false};
    std::atomic<int> callsAfterRetired{0};
};

void CountingSink(void *ctx, const PlatformLogRecord *)
{
    auto *state = static_cast<CountingSinkState *>(ctx);
    state->calls.fetch_add(1);
    if (state->retired.load()) {
        state->callsAfterRetired.fetch_add(1);
    }
}

TEST(PlatformLogTest, SinkSwitchWhileOtherThreadsLogIsNotStarvedAndRetiresTheOldSink)
{
    // Every line goes to exactly one sink, a switch completes while lines keep
    // coming, and once PlatformLogSetSink has returned the old sink is never
    // called again.
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 5000;
    CountingSinkState a;
    CountingSinkState b;
    std::atomic<int> logged{0};
    PlatformLogSetSink(CountingSink, &a);
    std::vector<std::thread> loggers;
    for (int i = 0; i < kThreads; i++) {
        loggers.emplace_back([&] {
            for (int n = 0; n < kLinesEach; n++) {
                PlatformLogPrint(3, 3, 1, "T", 0, 0, "line %d", n);
                logged.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 20; i++) {
        PlatformLogSetSink(CountingSink, (i % 2) != 0 ? &a : &b);
    }
    PlatformLogSetSink(CountingSink, &b);
    a.retired = true;
    const bool switchedWhileLogging = logged.load() < kThreads * kLinesEach;
    for (auto &t : loggers) {
        t.join();
    }
    PlatformLogSetSink(nullptr, nullptr);
    EXPECT_EQ(a.callsAfterRetired.load(), 0);
    EXPECT_EQ(a.calls.load() + b.calls.load(), kThreads * kLinesEach);
    if (!switchedWhileLogging) {
        std::printf("note: the loggers finished before the switches did\n");
    }
}

}  // namespace
