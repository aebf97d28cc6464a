// SPDX-License-Identifier: Apache-2.0
// The queue's ordered set of pending messages against a plain ordered model:
// every way in and out (the ring in order, the heap, the change from one to
// the other, growth of a ring that wraps, withdrawal, dropping everything),
// and a refused growth that must change nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "common/faults.h"
#include "msg_queue/pending_set.h"
#include "osal/msg_queue.h"

namespace {

using osal::internal::PendingSet;

class Dummy : public osal::MsgHandlerBase {
public:
    void HandleMsg(const uint64_t &) override {}
};

constexpr int kHandlers = 5;
Dummy gHandlers[kHandlers];

int IndexOf(const osal::IMsgHandler *h)
{
    return static_cast<int>(static_cast<const Dummy *>(h) - gHandlers);
}

// (due, rank, handler): the order the set must keep.
using Key = std::tuple<uint64_t, uint64_t, int>;

// The set under test beside its model, with every check on each call.
class Checked {
public:
    bool Push(uint64_t due, int handler)
    {
        const bool ok = mSet.Push(due, &gHandlers[handler]);
        if (ok) {
            mModel.insert(Key{due, mRank++, handler});
        }
        Check();
        return ok;
    }

    void Pop()
    {
        ASSERT_FALSE(mModel.empty());
        const osal::internal::Pending head = mSet.PopHead();
        EXPECT_EQ(head.due, std::get<0>(*mModel.begin()));
        EXPECT_EQ(IndexOf(head.handler), std::get<2>(*mModel.begin()));
        mModel.erase(mModel.begin());
        Check();
    }

    void Remove(int handler)
    {
        std::vector<int> want;
        for (auto it = mModel.begin(); it != mModel.end();) {
            if (std::get<2>(*it) == handler) {
                want.push_back(std::get<2>(*it));
                it = mModel.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<int> got;
        mSet.RemoveAll(&gHandlers[handler], [&](osal::IMsgHandler *h) { got.push_back(IndexOf(h)); });
        EXPECT_EQ(got, want);
        Check();
    }

    // Drops everything; the order of the drops is the model's.
    void DropAll()
    {
        std::vector<uint64_t> want;
        std::vector<int> wantHandlers;
        for (const Key &k : mModel) {
            wantHandlers.push_back(std::get<2>(k));
        }
        std::vector<int> got;
        mSet.DropAll([&](osal::IMsgHandler *h) { got.push_back(IndexOf(h)); });
        EXPECT_EQ(got, wantHandlers);
        mModel.clear();
        EXPECT_EQ(mSet.Capacity(), 0u) << "the array was not given back";
        Check();
    }

    const PendingSet &Set() const { return mSet; }
    size_t Size() const { return mModel.size(); }

private:
    void Check()
    {
        ASSERT_EQ(mSet.Size(), mModel.size());
        ASSERT_EQ(mSet.Empty(), mModel.empty());
        ASSERT_LE(mSet.Size(), mSet.Capacity());
        if (!mModel.empty()) {
            ASSERT_EQ(mSet.HeadDue(), std::get<0>(*mModel.begin()));
        }
    }

    PendingSet mSet;
    std::set<Key> mModel;
    uint64_t mRank = 0;
};

TEST(PendingSetTest, KeepsDueTimeOrderAndQueuedOrderThroughEveryForm)
{
    struct Case {
        const char *what;
        int earlierPercent;   // share of messages due up to `window` before the latest
        uint64_t window;
        int popPercent;       // share of steps that take the head
        int removePercent;    // share of steps that withdraw one handler's messages
    };
    const Case cases[] = {
        {"all in order (delay 0, equal delays)", 0, 0, 45, 0},
        {"in order, withdrawals", 0, 0, 40, 3},
        {"random near delays", 100, 1000, 45, 0},
        {"random, withdrawals", 100, 1000, 40, 3},
        {"mostly in order, a few earlier", 3, 50, 45, 1},
        {"equal due times, a few earlier", 10, 3, 45, 2},
        {"growing: few pops", 50, 100000, 10, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937_64 random(42);
        Checked set;
        uint64_t clock = 1000000;  // due times in order come from here
        int forms[2] = {0, 0};     // steps seen in each form
        for (int step = 0; step < 40000 && !testing::Test::HasFatalFailure(); step++) {
            const int roll = static_cast<int>(random() % 100);
            if (roll < c.popPercent && set.Size() > 0) {
                set.Pop();
            } else if (roll < c.popPercent + c.removePercent) {
                set.Remove(static_cast<int>(random() % kHandlers));
            } else {
                uint64_t due = clock;
                if (static_cast<int>(random() % 100) < c.earlierPercent && c.window > 0) {
                    due = clock - random() % c.window;
                } else if (random() % 4 != 0) {
                    clock += random() % 3;  // equal due times now and then
                    due = clock;
                }
                ASSERT_TRUE(set.Push(due, static_cast<int>(random() % kHandlers)));
            }
            forms[set.Set().InOrder() ? 0 : 1]++;
            if (step % 9973 == 9972) {
                set.DropAll();
            }
        }
        set.DropAll();
        if (c.earlierPercent == 0) {
            EXPECT_EQ(forms[1], 0) << "messages in order made a heap";
        } else {
            EXPECT_GT(forms[1], 0) << "the case never reached the heap";
        }
    }
}

// A ring in order that wraps round the end of its array, grown and then
// turned into a heap, keeps its order; a heap emptied is a ring again.
TEST(PendingSetTest, AWrappedRingGrowsAndTurnsIntoAHeapInOrder)
{
    for (size_t taken : {1, 5, 15}) {
        SCOPED_TRACE(testing::Message() << taken << " taken from the front");
        Checked set;
        uint64_t due = 100;
        for (int i = 0; i < 16; i++) {
            ASSERT_TRUE(set.Push(due++, i % kHandlers));
        }
        const size_t capacity = set.Set().Capacity();
        for (size_t i = 0; i < taken; i++) {
            set.Pop();
        }
        // Refill to the brim (the ring now wraps), then one more: it grows.
        while (set.Size() < capacity) {
            ASSERT_TRUE(set.Push(due++, 1));
        }
        ASSERT_EQ(set.Set().Capacity(), capacity);
        ASSERT_TRUE(set.Push(due++, 2));
        EXPECT_GT(set.Set().Capacity(), capacity);
        EXPECT_TRUE(set.Set().InOrder());
        // An earlier one makes it a heap; the order holds.
        ASSERT_TRUE(set.Push(50, 3));
        EXPECT_FALSE(set.Set().InOrder());
        while (set.Size() > 0) {
            set.Pop();
        }
        EXPECT_TRUE(set.Set().InOrder());
        ASSERT_TRUE(set.Push(due++, 4));
        set.DropAll();
    }
}

// A push that needs the array to grow when no memory is to be had is
// refused and changes nothing, in either form; the next one succeeds.
TEST(PendingSetTest, APushRefusedForWantOfMemoryChangesNothing)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    struct Case {
        const char *what;
        size_t takenFirst;  // pops before the ring is filled to the brim
        bool heap;
    };
    const Case cases[] = {{"first array", 0, false}, {"ring in order", 0, false},
                          {"ring in order, wrapped", 7, false}, {"heap", 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Checked set;
        uint64_t due = 1000;
        if (c.what != cases[0].what) {
            for (int i = 0; i < 16; i++) {
                ASSERT_TRUE(set.Push(due++, i % kHandlers));
            }
            for (size_t i = 0; i < c.takenFirst; i++) {
                set.Pop();
            }
            if (c.heap) {
                ASSERT_TRUE(set.Push(10, 0));
                ASSERT_FALSE(set.Set().InOrder());
            }
            while (set.Size() < set.Set().Capacity()) {
                ASSERT_TRUE(set.Push(c.heap ? due-- : due++, 1));
            }
        }
        const size_t capacity = set.Set().Capacity();
        for (uint64_t refused : {due + 5, uint64_t{1}}) {
            osaltest::FailAllocationAt(1);
            EXPECT_FALSE(set.Push(refused, 2));
            EXPECT_TRUE(osaltest::AllocationFaultHit());
            osaltest::FailAllocationAt(0);
            EXPECT_EQ(set.Set().Capacity(), capacity);
        }
        ASSERT_TRUE(set.Push(due + 1, 3));
        set.DropAll();  // the order of everything kept
    }
}

}  // namespace
