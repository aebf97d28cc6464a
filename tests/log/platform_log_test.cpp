// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "common/log_capture.h"
#include "platform_log.h"

namespace {

using osaltest::LogCapture;

// Passes a different value for each numeric field, so two fields swapped on the way to the sink
// would show up as a mismatch.
TEST(PlatformLogTest, RecordCarriesEveryFieldAndTheRenderedText)
{
    LogCapture log;
    const char *fmt = "%{public}s: %d items, %{private}s, %s, %5.2f|%-4s|%x|%%|%c";
    // Mixes marked and unmarked conversions: the {public} and {private} markers must vanish from
    // the text, and a {private} argument is still rendered in full.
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
    // 3.14159 under %5.2f is rounded to 3.14 and padded on the left to five characters, %-4s pads
    // "ab" on the right to four, and 255 prints as ff. The null string becomes "(null)".
    EXPECT_EQ(lines[0].text, "Start: 7 items, secret, (null),  3.14|ab  |ff|%|z");
}

TEST(PlatformLogTest, RendersLengthModifiersAndStarWidths)
{
    LogCapture log;
    // %hhd keeps only the low byte of 300, which is 300 - 256 = 44. Each star takes an int ahead
    // of its value: 4 is the width for 7, and 2 is the precision that cuts "abcdef" to "ab".
    PlatformLogPrint(3, 4, 1, nullptr, 0, 0, "%ld %lld %zu %zd %hhd %*d|%.*s|%{public}p", -5L,
                     1LL << 40, static_cast<size_t>(9), static_cast<ssize_t>(-9), 300, 4, 7, 2,
                     "abcdef", static_cast<void *>(nullptr));
    ASSERT_EQ(log.Lines().size(), 1u);
    // A null tag has to reach the sink as no tag at all, distinct from an empty one.
    EXPECT_FALSE(log.Lines()[0].tag.has_value());
    std::string text = log.Lines()[0].text;
    // How %p prints a null pointer is up to the C library, so the comparison stops after the last
    // '|'.
    EXPECT_EQ(text.substr(0, text.rfind('|') + 1), "-5 1099511627776 9 -9 44    7|ab|");
}

TEST(PlatformLogTest, LongTextIsCutAt4095BytesAndTheFullLengthReturned)
{
    LogCapture log;
    std::string big(10000, 'x');
    // The return value counts the uncut text: 2 for "ab", 10000 for the string, 1 for "c" and 5
    // for "12345" make 10008.
    EXPECT_EQ(PlatformLogPrint(3, 6, 1, "T", 0, 0, "ab%sc%d", big.c_str(), 12345), 10008);
    ASSERT_EQ(log.Lines().size(), 1u);
    // "ab" plus 4093 of the x's fills the 4095 bytes, so "c12345" is lost from the text.
    EXPECT_EQ(log.Lines()[0].text, "ab" + std::string(4093, 'x'));
}

TEST(PlatformLogTest, HostileConversionsStayInsideTheLineAndShowNoMarkers)
{
    // Flags, '*' values and digits that do not fit any fixed conversion
    // buffer, lengths the C library does not take, and "%n", which writes
    // nothing and shows nothing. Widths and precisions are capped at 8192.
    std::string flags39;
    for (int i = 0; i < 39; i++) {
        flags39 += "-+ #0'"[i % 6];
    }
    const std::string manyFlags(10000, '-');
    const std::string manyZeros(200, '0');
    // Start values that %n would change if it stored anything: in its row it would write 1 here
    // and 2 into writtenChar.
    int written = 17;
    signed char writtenChar = 5;
    const char *noString = nullptr;
    // One row of the table. Variadic arguments cannot be stored as data, so each row wraps its own
    // call in a function that takes only the format.
    struct Case {
        std::string name;
        std::function<int(const char *)> print;  // logs with the row's arguments
        std::string fmt;
        std::string want;                        // the text, padded with blanks to wantLength
        // The uncut length, which the call must return; it may exceed the 4095 bytes that the text
        // itself can hold.
        size_t wantLength;
    };
    // The expected lengths follow from the cap. In the first row INT_MIN as a width means
    // left-aligned and is capped at 8192, a negative precision counts as none, and the '|' makes
    // 8193. In the huge precision row "1." and 8192 decimals make 8194.
    const Case cases[] = {
        {"39 flags and two INT_MIN stars",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, INT_MIN, INT_MIN, LLONG_MIN); },
         "%" + flags39 + "*.*lld|", "-9223372036854775808", 8193},
        {"10000 flags",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, 42); },
         "%" + manyFlags + "d|", "42|", 3},
        {"200 zeros are flags before the width",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, 3); },
         "<%" + manyZeros + "7d>", "<0000003>", 9},
        {"30 width digits",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, 3); },
         "%" + std::string(30, '9') + "d", "", 8192},
        {"huge width and precision",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, 1.5); },
         "%-2147483647.2147483647f", "1.5" + std::string(4092, '0'), 8194},
        {"negative star width left-aligns",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, -5, 12, INT_MIN, 7, 8); },
         "[%*d][%.*d][%d]", "[12   ][7][8]", 13},
        {"markers, one after another",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, "pub", 2.5, 9); },
         "%{public}s %{private}.1f %{public}{private}d", "pub 2.5 9", 9},
        {"lengths the C library does not take are shown as written",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, 5); },
         "%zzd|%Ld|%hs|%lp|%d", "%zzd|%Ld|%hs|%lp|5", 18},
        {"%n writes nothing and shows nothing",
         [&](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, &written, &writtenChar, 7); },
         "a%nb%-5hhnc%d", "abc7", 4},
        {"NULL strings",
         [&](const char *f) {
             return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, noString, noString, static_cast<const wchar_t *>(nullptr));
         },
         "%s|%.3s|%ls", "(null)|(nu|(null)", 17},
        {"NULL wide strings, with widths and precisions",
         [](const char *f) {
             // A typed variable, so that a wide string pointer is what travels through the
             // variadic call. With precision 2 and width 7, "(null)" is cut to "(n" and then
             // padded with five blanks.
             const wchar_t *none = nullptr;
             return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, none, none, none, none, none);
         },
         "%ls|%.3ls|%8ls|%-7.2ls|%{public}.0ls|", "(null)|(nu|  (null)|(n     ||", 29},
        {"conversions shown as written show no markers",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, 5); },
         "%{public}zzd|%{private}Ld|%{public}{private}hs|%{private}y|%{public}.2%d|%{public}-7",
         "%zzd|%Ld|%hs|%y|%.25|%-7", 24},
        {"conversions cut by a % and by the end of the format",
         [](const char *f) { return PlatformLogPrint(3, 4, 1, "T", 0, 0, f, 8); },
         "% %{public}d abc%-5", "% 8 abc%-5", 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each row, so the single line expected below can only come from this
        // row's call.
        LogCapture log;
        const int length = c.print(c.fmt.c_str());
        ASSERT_EQ(log.Lines().size(), 1u);
        std::string want = c.want;
        // Builds the visible text from the short form: the first row's 20 characters grow with
        // blanks to 4095, while the returned length is still compared with the full 8193.
        want.resize(std::min<size_t>(c.wantLength, 4095), ' ');
        EXPECT_EQ(log.Lines()[0].text, want);
        EXPECT_EQ(length, static_cast<int>(c.wantLength));
    }
    EXPECT_EQ(written, 17);
    EXPECT_EQ(writtenChar, 5);
}

TEST(PlatformLogTest, LevelVariableShowsItsLevelAndAboveOnStandardError)
{
    struct Case {
        const char *value;  // nullptr: unset
        int lowestShown;
    };
    const Case cases[] = {
        {nullptr, 3}, {"3", 3}, {"info", 4}, {"5", 5}, {"warning", 5}, {"E", 6}, {"6", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // The variable is read at the first line to the default destination:
        // each row needs a fresh process.
        OSAL_EXPECT_IN_CHILD({
            if (c.value != nullptr) {
                // Replaces a value inherited from the environment; this must happen before the
                // first line is logged, as must the unsetenv below.
                ASSERT_EQ(setenv("PLATFORM_LOG_LEVEL", c.value, 1), 0);
            } else {
                ASSERT_EQ(unsetenv("PLATFORM_LOG_LEVEL"), 0);
            }
            const int file = memfd_create("stderr", 0);
            ASSERT_GE(file, 0);
            const int saved = dup(STDERR_FILENO);
            ASSERT_GE(saved, 0);
            ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
            for (int level = 3; level <= 6; level++) {
                // Standard error is the memory file at this point, so the lines can be read back
                // once the real descriptor is restored.
                PlatformLogPrint(3, level, 1, "LevelProbe", 0, 0, "probe %d", level);
            }
            ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
            std::string shown(4096, '\0');
            const ssize_t n = pread(file, shown.data(), shown.size(), 0);
            ASSERT_GE(n, 0);
            shown.resize(static_cast<size_t>(n));
            for (int level = 3; level <= 6; level++) {
                const std::string line = "LevelProbe: probe " + std::to_string(level) + "\n";
                // Checks both directions: with "info", level 3 must be absent and levels 4 to 6
                // present.
                EXPECT_EQ(shown.find(line) != std::string::npos, level >= c.lowestShown)
                    << "level " << level << " in:\n" << shown;
            }
        });
    }
}

// The tally of one sink, updated by several logging threads at once, hence the atomics.
struct CountingSinkState {
    std::atomic<int> calls{0};
    std::atomic<bool> retired{false};
    std::atomic<int> callsAfterRetired{0};
};

// Serves both sinks of the test below: the context pointer given at registration decides which
// tally is updated.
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
    // Installed before any logger starts, so no line can go to the default destination and be
    // missing from the sum.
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
        // Starts with b at i = 0 and ends with a at i = 19, so the switch after the loop is a real
        // one, away from a.
        PlatformLogSetSink(CountingSink, (i % 2) != 0 ? &a : &b);
    }
    PlatformLogSetSink(CountingSink, &b);
    // Set only after the switch has returned. Set earlier, it would count calls that a may still
    // rightly receive.
    a.retired = true;
    // Read before the joins, since afterwards the count is always complete. It shows whether lines
    // were still coming during the switches.
    const bool switchedWhileLogging = logged.load() < kThreads * kLinesEach;
    for (auto &t : loggers) {
        t.join();
    }
    // Comes after the joins, so that all lines are tallied, and before a and b go out of scope,
    // since the sink holds a pointer to one of them.
    PlatformLogSetSink(nullptr, nullptr);
    EXPECT_EQ(a.callsAfterRetired.load(), 0);
    // 4 threads with 5000 lines each give 20000: a lost line would make the sum smaller, one
    // delivered to both sinks larger.
    EXPECT_EQ(a.calls.load() + b.calls.load(), kThreads * kLinesEach);
    // Depends on scheduling, so it is printed as a note and does not fail the test.
    if (!switchedWhileLogging) {
        std::printf("note: the loggers finished before the switches did\n");
    }
}

}  // namespace
