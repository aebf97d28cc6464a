// SPDX-License-Identifier: Apache-2.0
// Message queues under load: producers, removers, handlers that queue again
// from HandleMsg or stop their queue there, and Stop/Start cycles, all at
// once. Every message is a
// token: a handler that has at most one message accepted at a time, so that
// each accepted message can be followed to its end, which must be exactly one
// HandleMsg or exactly one NotifyFinished.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/sync.h"
#include "osal/msg_queue.h"
#include "platform_log.h"
#include "stress/stress.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kRefusalText = "QueueMsg: QueueMsg thread not start!";

// Sorts out the lines that refuse a message (they come by the thousand),
// for the capture's counts.
enum LineKind { kRefusal, kOther };

int SortLine(const PlatformLogRecord &record)
{
    return record.text != nullptr && std::string_view(record.text) == kRefusalText ? kRefusal : kOther;
}

struct Queues;

// One token, queued on one queue only. States: idle (may be queued), pending
// (accepted by the queue, or being delivered). A producer moves it idle ->
// pending before QueueMsg and back when the queue refuses; HandleMsg and
// NotifyFinished find it pending and make it idle, unless HandleMsg queues it
// again.
class Token : public osal::MsgHandlerBase {
public:
    enum State : int { kIdle = 0, kPending = 1 };

    Token(Queues *queues, int queue, int index) : mQueues(queues), mQueue(queue), mIndex(index) {}

    // Queues the token if it is idle; true when accepted.
    bool TryQueue(uint64_t delay);

    void HandleMsg(const uint64_t &param) override;

    void NotifyFinished() override
    {
        // Under the queue lock: nothing here calls back into a queue.
        if (state.exchange(kIdle) != kPending) {
            violations++;
        }
        finished++;
        MsgHandlerBase::NotifyFinished();
    }

    std::atomic<int> state{kIdle};
    std::atomic<long> accepted{0};
    std::atomic<long> refused{0};
    std::atomic<long> handled{0};
    std::atomic<long> finished{0};
    std::atomic<long> requeued{0};
    std::atomic<long> violations{0};  // delivered or finished while not pending; a false result

private:
    Queues *mQueues;
    int mQueue;  // index in mQueues
    int mIndex;
};

struct Queues {
    static constexpr int kCount = 2;
    osal::MsgQueue queue[kCount];
    // Deliveries of each queue, so that a cycler lets each run deliver
    // something before it stops the queue again.
    osaltest::Counter progress[kCount];
    std::atomic<int> inHandleMsg[kCount] = {};
    std::atomic<long> overlaps{0};  // two HandleMsg of one queue at once
    std::atomic<long> selfStops{0};  // Stop from HandleMsg
    std::atomic<long> requeues{0};   // accepted QueueMsg from HandleMsg
    std::atomic<long> delivered[kCount] = {};  // HandleMsg calls, per queue
};

bool Token::TryQueue(uint64_t delay)
{
    int expected = kIdle;
    if (!state.compare_exchange_strong(expected, kPending)) {
        return false;
    }
    const int r = mQueues->queue[mQueue].QueueMsg(this, delay);
    if (r == 0) {
        accepted++;
        return true;
    }
    if (r != -38) {
        violations++;
    }
    refused++;
    state = kIdle;  // refused: nobody else holds it
    return false;
}

void Token::HandleMsg(const uint64_t &param)
{
    if (state.load() != kPending || param != 0) {
        violations++;
    }
    handled++;
    if (mQueues->inHandleMsg[mQueue].fetch_add(1) != 0) {
        mQueues->overlaps++;
    }
    mQueues->progress[mQueue].Add();
    // Counted per queue, so that a slow run (helgrind gives a queue some tens
    // of deliveries in 5 s) reaches both: every third delivery queues its
    // token again, from here; the 11th and every 101st after it stop the
    // queue instead, after which the worker cannot start it again.
    const long d = mQueues->delivered[mQueue].fetch_add(1);
    int r = -1;
    if (d % 101 == 10) {
        mQueues->queue[mQueue].Stop();
        if (mQueues->queue[mQueue].Start("inner", osal::Thread::kPriorityDefault) != -17) {
            violations++;
        }
        mQueues->selfStops++;
    } else if (d % 3 == 0) {
        r = mQueues->queue[mQueue].QueueMsg(this, mIndex % 2 == 0 ? 0 : 50000);
        if (r == 0) {
            accepted++;
            requeued++;
            mQueues->requeues++;
        } else {
            refused++;
        }
    }
    mQueues->inHandleMsg[mQueue]--;
    if (r != 0) {
        state = kIdle;
    }
    // Otherwise pending again: from here another thread may own the token.
}

TEST(MsgQueueStressTest, EveryAcceptedMessageIsDeliveredOnceOrFinishedOnce)
{
    const auto start = Clock::now();
    const auto duration = osaltest::StressDuration();
    constexpr int kTokens = 32;  // per queue
    constexpr int kProducers = 3;
    constexpr int kRemovers = 2;
    constexpr long kMaxOperations = 2000000;  // per thread, beside the deadline
    constexpr long kMaxCycles = 100000;       // per queue
    osaltest::LogCapture log(&SortLine);
    Queues queues;
    // The run ends at its deadline, unless a path taken from HandleMsg (a
    // Stop, an accepted QueueMsg) has not run yet: a slow run goes on until
    // both have, for at most four times as long.
    const auto running = [&] {
        const auto now = Clock::now();
        const bool rarePathsRan = queues.selfStops.load() > 0 && queues.requeues.load() > 0;
        return now < start + duration || (!rarePathsRan && now < start + 4 * duration);
    };
    std::vector<std::unique_ptr<Token>> tokens;  // queue q holds tokens q, q + kCount, ...
    for (int i = 0; i < kTokens * Queues::kCount; i++) {
        tokens.push_back(std::make_unique<Token>(&queues, i % Queues::kCount, i));
    }
    for (int q = 0; q < Queues::kCount; q++) {
        ASSERT_EQ(queues.queue[q].Start("stress" + std::to_string(q), osal::Thread::kPriorityDefault), 0);
    }

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            std::minstd_rand random(p + 1);
            for (long i = 0; i < kMaxOperations && running(); i++) {
                Token &token = *tokens[random() % tokens.size()];
                // Mostly due at once or soon; some far off, to be withdrawn or dropped.
                const uint64_t kinds[] = {0, random() % 200000, 10000000000ull};
                (void)token.TryQueue(kinds[random() % 8 < 6 ? random() % 2 : 2]);
            }
        });
    }
    for (int r = 0; r < kRemovers; r++) {
        threads.emplace_back([&, r] {
            std::minstd_rand random(100 + r);
            for (long i = 0; i < kMaxOperations && running(); i++) {
                // Also on the other queue, where the token never is.
                queues.queue[random() % Queues::kCount].RemoveMsg(tokens[random() % tokens.size()].get());
                std::this_thread::yield();
            }
        });
    }
    // Per queue, two cyclers stop it and start it again, so that Stop meets
    // Stop and Start at every stage.
    constexpr int kCyclers = 2;
    std::atomic<long> cycles{0};
    for (int q = 0; q < Queues::kCount; q++) {
        for (int c = 0; c < kCyclers; c++) {
            threads.emplace_back([&, q] {
                for (long i = 0; i < kMaxCycles && running(); i++) {
                    // Let each run deliver a little first (or give up waiting).
                    const long seen = queues.progress[q].Value();
                    (void)queues.progress[q].WaitFor(seen + 50, std::chrono::milliseconds(100));
                    queues.queue[q].Stop();
                    EXPECT_EQ(queues.queue[q].Start("stress" + std::to_string(q),
                                                    osal::Thread::kPriorityDefault),
                              0);
                    cycles++;
                }
            });
        }
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (int q = 0; q < Queues::kCount; q++) {
        queues.queue[q].Stop();
    }

    long accepted = 0;
    long refused = 0;
    long handled = 0;
    long finished = 0;
    long requeued = 0;
    for (const auto &token : tokens) {
        SCOPED_TRACE(testing::Message() << "token " << (&token - &tokens[0]));
        EXPECT_EQ(token->violations.load(), 0);
        EXPECT_EQ(token->state.load(), Token::kIdle) << "a message neither delivered nor finished";
        EXPECT_EQ(token->accepted.load(), token->handled.load() + token->finished.load());
        accepted += token->accepted;
        refused += token->refused;
        handled += token->handled;
        finished += token->finished;
        requeued += token->requeued;
    }
    EXPECT_EQ(queues.overlaps.load(), 0) << "two HandleMsg of one queue ran at once";
    EXPECT_EQ(log.CountOf(kRefusal), refused) << "each refused message logs one line";
    // Every path ran.
    EXPECT_GT(handled, 0);
    EXPECT_GT(finished, 0);
    EXPECT_GT(requeued, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(cycles.load(), 0);
    EXPECT_GT(queues.selfStops.load(), 0);
    std::printf("accepted %ld: handled %ld, finished %ld (requeued %ld); refused %ld; %ld cycles, "
                "%ld stops from HandleMsg\n",
                accepted, handled, finished, requeued, refused, cycles.load(),
                queues.selfStops.load());
}

}  // namespace
