// SPDX-License-Identifier: Apache-2.0
// Parameter sets on many threads: every thread reads the same sets (reads
// only, which may overlap) while it parses, changes, prints and re-parses
// sets of its own. Every read must give the same answer every time, and each
// refused read must log its one line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/str_parms_text.h"
#include "common/sync.h"
#include "osal/str_parms.h"
#include "platform_log.h"
#include "stress/stress.h"

namespace {

using Clock = std::chrono::steady_clock;
using osaltest::Printed;

// The kinds of line a run logs, for the capture's counts.
enum LineKind { kNotFound, kTooSmall, kTooLong, kDumped, kOther };

// Matches whole texts, except for the dump lines, so a line whose wording changes by one character
// lands in kOther, which the test requires to stay at zero.
int SortLine(const PlatformLogRecord &record)
{
    // A string_view must not be built from a null pointer, so a record without text counts as
    // empty and ends in kOther.
    const std::string_view text = record.text != nullptr ? record.text : "";
    if (text == "StrParmsGetStr: key not find ! \n") {
        return kNotFound;
    }
    if (text == "strcpy_s fail StrParmsGetStr") {
        return kTooSmall;
    }
    if (text == "StrParmsToStr: strcpy_s failed \n") {
        return kTooLong;
    }
    // substr(0, 5) is cut to what a shorter text holds, so short lines need no length check.
    if (record.level == osaltest::kLogDebug && text.substr(0, 5) == "key: ") {
        return kDumped;  // StrParmsDump
    }
    return kOther;
}

// unique_ptr skips its deleter for null, so a refused parse never reaches StrParmsDestroy.
struct SetDeleter {
    void operator()(StrParms *parms) const { StrParmsDestroy(parms); }
};
using SetPtr = std::unique_ptr<StrParms, SetDeleter>;

TEST(StrParmsStressTest, SharedSetsReadOnManyThreadsGiveTheSameAnswersWhileEachParsesItsOwn)
{
    const auto deadline = Clock::now() + osaltest::StressDuration();
    constexpr int kThreads = 8;
    constexpr long kMaxRounds = 2000000;  // per thread, beside the deadline
    // Installed before the first set exists, so lines logged during setup are captured as well;
    // setupTooLong takes out those that would upset a count.
    osaltest::LogCapture log(&SortLine);
    // A set that prints (just within 255 characters) and one that does not.
    std::string fitting;
    // Ten entries such as k10=v0xxxxx take 11 characters, ten such as k20=v10xxxxx take 12, and 19
    // separators join them: 110 + 120 + 19 = 249. The two-digit keys are already in text order, so
    // the sorted print equals the input.
    for (int i = 0; i < 20; i++) {
        fitting += (i > 0 ? ";k" : "k") + std::to_string(10 + i) + "=v" + std::to_string(i) + "xxxxx";
    }
    // 249 + 1 + 200 + 2 = 452 characters, far past what can be printed, though parsing must still
    // accept it.
    std::string tooLong = fitting + ";" + std::string(200, 'z') + "=1";
    SetPtr shared(StrParmsCreateStr(fitting.c_str()));
    SetPtr unprintable(StrParmsCreateStr(tooLong.c_str()));
    SetPtr numbers(StrParmsCreateStr("rate=48000;gain=-0.25;big=99999999999;text=12ab;empty="));
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(unprintable, nullptr);
    ASSERT_NE(numbers, nullptr);
    const std::string sharedText = Printed(shared.get());
    ASSERT_EQ(sharedText, fitting);
    ASSERT_LE(sharedText.size(), 255u);
    const long setupTooLong = log.CountOf(kTooLong);

    // Holds the threads back until all of them exist, so that their reads overlap.
    osaltest::Event go;
    std::atomic<long> wrong{0};
    std::atomic<long> rounds{0};
    // Each expected count goes up beside the call that logs the line, so the totals fit however
    // many rounds the deadline allows.
    std::atomic<long> expectNotFound{0};
    std::atomic<long> expectTooSmall{0};
    std::atomic<long> expectTooLong{0};
    std::atomic<long> expectDumped{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is copied because the loop changes it while threads run; the other locals may be
        // captured by reference since every thread is joined before they go away.
        threads.emplace_back([&, t] {
            if (!go.Wait()) {
                wrong++;
                return;
            }
            // minstd_rand turns a seed of 0 into 1, so counting seeds from 1 gives each thread a
            // sequence of its own.
            std::minstd_rand random(t + 1);
            long n = 0;
            for (; n < kMaxRounds && Clock::now() < deadline; n++) {
                // Reads of the shared sets.
                const int i = static_cast<int>(random() % 20);
                char value[32] = "";
                // Each check adds 0 or 1 to the counter. For i = 7 the key k17 must give v7xxxxx.
                wrong += StrParmsGetStr(shared.get(), ("k" + std::to_string(10 + i)).c_str(), value,
                                        sizeof(value)) != 0 ||
                         std::string(value) != "v" + std::to_string(i) + "xxxxx";
                // k1 is a prefix of ten stored keys but not a key itself, so only an exact match
                // passes.
                wrong += StrParmsHasKey(shared.get(), "k10") != 1 || StrParmsHasKey(shared.get(), "k1") != 0;
                wrong += StrParmsGetStr(shared.get(), "absent", value, sizeof(value)) != -2;
                expectNotFound++;
                // The value v0xxxxx needs 8 bytes with its terminator. With room for 3 the read
                // must fail and leave an empty string, not a cut one.
                wrong += StrParmsGetStr(shared.get(), "k10", value, 3) != -22 || value[0] != '\0';
                expectTooSmall++;
                int rate = 0;
                int big = 0;
                int text = 0;
                float gain = 0;
                wrong += StrParmsGetInt(numbers.get(), "rate", &rate) != 0 || rate != 48000;
                // A number beyond int is clamped to the largest int and still reported as success;
                // below, 12ab yields its leading digits.
                wrong += StrParmsGetInt(numbers.get(), "big", &big) != 0 || big != 2147483647;
                wrong += StrParmsGetInt(numbers.get(), "text", &text) != 0 || text != 12;
                wrong += StrParmsGetFloat(numbers.get(), "gain", &gain) != 0 || gain != -0.25f;
                // True at n = 0, 16, 32 and so on, so a thread that manages one round still
                // prints. Only the unprintable set adds a kTooLong line, and the dump logs one
                // line for each of the five keys.
                if (n % 16 == 0) {
                    wrong += Printed(shared.get()) != sharedText;
                    wrong += Printed(unprintable.get()) != "(null)";
                    expectTooLong++;
                    StrParmsDump(numbers.get());
                    expectDumped += 5;
                }
                // A set of its own: parse, change, print, parse again.
                const std::string own = "t=" + std::to_string(t) + ";n=" + std::to_string(n) + ";;x";
                SetPtr mine(StrParmsCreateStr(own.c_str()));
                wrong += mine == nullptr;
                // The failure is already counted; the calls below need a set, so the round is
                // given up.
                if (mine == nullptr) {
                    continue;
                }
                wrong += StrParmsAddInt(mine.get(), "n", static_cast<int>(n + 1)) != 0;
                wrong += StrParmsAddFloat(mine.get(), "f", 0.5f) != 0;
                StrParmsDel(mine.get(), "x");
                // Printing sorts by key, whatever the order of insertion. For t = 3 and n = 7 the
                // input t=3;n=7;;x becomes f=0.500000;n=8;t=3: the empty piece vanishes, n is
                // replaced rather than added twice, and x is deleted.
                const std::string want =
                    "f=0.500000;n=" + std::to_string(n + 1) + ";t=" + std::to_string(t);
                const std::string printed = Printed(mine.get());
                wrong += printed != want;
                SetPtr again(StrParmsCreateStr(printed.c_str()));
                wrong += again == nullptr || Printed(again.get()) != want;
            }
            // n is declared outside the loop so that its final value can be added here once per
            // thread.
            rounds += n;
        });
    }
    go.Set();
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // All writers are joined, so the counts are final. They must match exactly: a lost line fails
    // just as a doubled one does.
    EXPECT_EQ(log.CountOf(kNotFound), expectNotFound.load());
    EXPECT_EQ(log.CountOf(kTooSmall), expectTooSmall.load());
    EXPECT_EQ(log.CountOf(kTooLong) - setupTooLong, expectTooLong.load());
    EXPECT_EQ(log.CountOf(kDumped), expectDumped.load());
    EXPECT_EQ(log.CountOf(kOther), 0);
    // Without one full round the comparisons above would hold as zero against zero.
    EXPECT_GT(rounds.load(), 0);
    std::printf("%ld rounds on %d threads\n", rounds.load(), kThreads);
}

}  // namespace
