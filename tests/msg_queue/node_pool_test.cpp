// SPDX-License-Identifier: Apache-2.0
// The queue's node pool on its own: blocks that do not overlap, reuse before
// growth, memory given back, and a refused refill that changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "common/faults.h"
#include "msg_queue/node_pool.h"

namespace {

using osal::internal::NodePool;
using osal::internal::PoolAllocator;

struct Block {
    void *at;
    size_t size;
};

// Fills each block with bytes derived from its index.
void Stamp(const std::vector<Block> &blocks)
{
    for (size_t i = 0; i < blocks.size(); i++) {
        std::memset(blocks[i].at, static_cast<int>(i * 7 + 1) & 0xff, blocks[i].size);
    }
}

// True when every block still holds what Stamp wrote into it.
bool Stamped(const std::vector<Block> &blocks)
{
    for (size_t i = 0; i < blocks.size(); i++) {
        const auto *bytes = static_cast<const unsigned char *>(blocks[i].at);
        for (size_t b = 0; b < blocks[i].size; b++) {
            if (bytes[b] != (static_cast<unsigned>(i * 7 + 1) & 0xffu)) {
                ADD_FAILURE() << "block " << i << " of " << blocks[i].size << " bytes, byte " << b;
                return false;
            }
        }
    }
    return true;
}

// The sizes the queue's nodes have, and the edges of the size classes.
const size_t kSizes[] = {1, 8, 9, 16, 24, 40, 56, 63, 64};

// `count` blocks, the sizes taken in turn from kSizes.
std::vector<Block> AllocateMixed(NodePool &pool, size_t count)
{
    std::vector<Block> blocks;
    for (size_t i = 0; i < count; i++) {
        const size_t size = kSizes[i % (sizeof(kSizes) / sizeof(kSizes[0]))];
        void *at = pool.Allocate(size);
        EXPECT_NE(at, nullptr) << "block " << i;
        if (at == nullptr) {
            break;
        }
        blocks.push_back({at, size});
    }
    return blocks;
}

void FreeAll(NodePool &pool, const std::vector<Block> &blocks)
{
    for (const Block &b : blocks) {
        pool.Deallocate(b.at, b.size);
    }
}

size_t BytesOf(const std::vector<Block> &blocks)
{
    size_t bytes = 0;
    for (const Block &b : blocks) {
        bytes += (b.size + NodePool::kAlign - 1) / NodePool::kAlign * NodePool::kAlign;
    }
    return bytes;
}

TEST(NodePoolTest, BlocksOfEverySizeAreAlignedAndKeepTheirContentsAcrossChunks)
{
    NodePool pool;
    // Enough for the chunks to grow to their largest size and beyond.
    const std::vector<Block> blocks = AllocateMixed(pool, 20000);
    ASSERT_EQ(blocks.size(), 20000u);
    for (const Block &b : blocks) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.at) % NodePool::kAlign, 0u);
    }
    EXPECT_GT(pool.ChunkCount(), 7u) << "the test never reached the largest chunks";
    Stamp(blocks);
    EXPECT_TRUE(Stamped(blocks));
    // Blocks given back and handed out again overlap none still in use.
    std::vector<Block> kept;
    std::vector<Block> freed;
    for (size_t i = 0; i < blocks.size(); i++) {
        (i % 3 == 0 ? freed : kept).push_back(blocks[i]);
    }
    FreeAll(pool, freed);
    std::vector<Block> again;
    for (const Block &b : freed) {
        again.push_back({pool.Allocate(b.size), b.size});
        ASSERT_NE(again.back().at, nullptr);
    }
    Stamp(kept);
    std::vector<Block> all = kept;
    all.insert(all.end(), again.begin(), again.end());
    Stamp(all);
    EXPECT_TRUE(Stamped(all));
    FreeAll(pool, all);
}

TEST(NodePoolTest, HoldsNoMoreThanItsPeakWhateverTheOrderOfReuse)
{
    NodePool pool;
    constexpr size_t kPeak = 5000;
    const std::vector<Block> first = AllocateMixed(pool, kPeak);
    ASSERT_EQ(first.size(), kPeak);
    const size_t chunks = pool.ChunkCount();
    const size_t held = pool.BytesHeld();
    // The unused end of each chunk and the newest chunk's rest aside, what is
    // held is what was in use at the peak.
    EXPECT_LE(held, BytesOf(first) + NodePool::kMaxChunk + chunks * NodePool::kMaxBlock);

    struct Order {
        const char *what;
        std::function<void(std::vector<Block> &)> arrange;  // the order blocks are freed in
    };
    const Order orders[] = {
        {"first in, first freed", [](std::vector<Block> &) {}},
        {"last in, first freed", [](std::vector<Block> &b) { std::reverse(b.begin(), b.end()); }},
        {"odd ones first",
         [](std::vector<Block> &b) {
             std::stable_partition(b.begin(), b.end(), [&](const Block &x) { return (&x - b.data()) % 2 == 1; });
         }},
    };
    std::vector<Block> live = first;
    for (const Order &o : orders) {
        SCOPED_TRACE(o.what);
        o.arrange(live);
        FreeAll(pool, live);
        live = AllocateMixed(pool, kPeak);
        EXPECT_EQ(pool.ChunkCount(), chunks);
        EXPECT_EQ(pool.BytesHeld(), held);
    }
    // A queue at a steady level: one in, one out, for a long time.
    for (size_t i = 0; i < 100000; i++) {
        Block &b = live[i % live.size()];
        pool.Deallocate(b.at, b.size);
        b.at = pool.Allocate(b.size);
        ASSERT_NE(b.at, nullptr);
    }
    EXPECT_EQ(pool.ChunkCount(), chunks);
    Stamp(live);
    EXPECT_TRUE(Stamped(live));
    FreeAll(pool, live);
}

TEST(NodePoolTest, ReleaseAndTheDestructorGiveEveryChunkBack)
{
    const long baseline = osaltest::LiveAllocations();
    {
        NodePool pool;
        FreeAll(pool, AllocateMixed(pool, 10000));
        if (osaltest::AllocFaultsAvailable()) {  // where the interposer counts blocks
            EXPECT_GT(osaltest::LiveAllocations() - baseline, 0);
        }
        pool.Release();
        EXPECT_EQ(osaltest::LiveAllocations(), baseline);
        EXPECT_EQ(pool.ChunkCount(), 0u);
        EXPECT_EQ(pool.BytesHeld(), 0u);
        // It starts over, from a small chunk.
        const std::vector<Block> blocks = AllocateMixed(pool, 3);
        EXPECT_EQ(pool.ChunkCount(), 1u);
        EXPECT_EQ(pool.BytesHeld(), NodePool::kFirstChunk);
        FreeAll(pool, blocks);
        (void)AllocateMixed(pool, 3000);  // in use when the pool goes
    }
    EXPECT_EQ(osaltest::LiveAllocations(), baseline);
}

// Runs `step` with the next allocation of this thread failing, until the
// fault hits it (true) or `limit` runs went by without one.
bool RunUntilTheFaultHits(const std::function<void()> &step, int limit)
{
    for (int i = 0; i < limit; i++) {
        osaltest::FailAllocationAt(1);
        step();
        const bool hit = osaltest::AllocationFaultHit();
        osaltest::FailAllocationAt(0);
        if (hit) {
            return true;
        }
    }
    return false;
}

TEST(NodePoolTest, ARefusedRefillGivesNullAndChangesNothing)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    NodePool pool;
    osaltest::FailAllocationAt(1);
    EXPECT_EQ(pool.Allocate(24), nullptr) << "an empty pool needs a chunk";
    osaltest::FailAllocationAt(0);
    EXPECT_EQ(pool.ChunkCount(), 0u);

    std::vector<Block> blocks = AllocateMixed(pool, 1);
    blocks.reserve(100002);  // the steps below must allocate nothing but from the pool
    const long live = osaltest::LiveAllocations();
    void *refused = &pool;
    ASSERT_TRUE(RunUntilTheFaultHits(
        [&] {
            void *at = pool.Allocate(24);
            if (at != nullptr) {
                blocks.push_back({at, 24});
            }
            refused = at;
        },
        100000));
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(pool.ChunkCount(), 1u);
    EXPECT_EQ(osaltest::LiveAllocations(), live);
    Stamp(blocks);
    // A block given back is handed out again without malloc, fault or not.
    pool.Deallocate(blocks.back().at, 24);
    osaltest::FailAllocationAt(1);
    blocks.back().at = pool.Allocate(24);
    EXPECT_FALSE(osaltest::AllocationFaultHit());
    osaltest::FailAllocationAt(0);
    EXPECT_NE(blocks.back().at, nullptr);
    // And once malloc gives again, so does the pool.
    blocks.push_back({pool.Allocate(24), 24});
    ASSERT_NE(blocks.back().at, nullptr);
    EXPECT_EQ(pool.ChunkCount(), 2u);
    Stamp(blocks);
    EXPECT_TRUE(Stamped(blocks));
    FreeAll(pool, blocks);
}

TEST(NodePoolTest, AMapOnThePoolMeetsARefusedRefillWithBadAllocAndStaysWhole)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    NodePool pool;
    using Map = std::map<uint64_t, uint64_t, std::less<uint64_t>,
                         PoolAllocator<std::pair<const uint64_t, uint64_t>>>;
    Map map{PoolAllocator<std::pair<const uint64_t, uint64_t>>(&pool)};
    uint64_t next = 0;
    bool threw = false;
    ASSERT_TRUE(RunUntilTheFaultHits(
        [&] {
            try {
                map.emplace(next, next * 3);
                next++;
            } catch (const std::bad_alloc &) {
                threw = true;
            }
        },
        100000));
    EXPECT_TRUE(threw);
    ASSERT_EQ(map.size(), next);
    for (uint64_t k = 0; k < next; k++) {
        EXPECT_EQ(map.at(k), k * 3);
    }
    map.emplace(next, 0);  // and grows again once malloc gives
    EXPECT_EQ(map.size(), next + 1);
    map.clear();
    // Every node went back: as many again fit in what the pool holds.
    const size_t chunks = pool.ChunkCount();
    for (uint64_t k = 0; k <= next; k++) {
        map.emplace(k, k);
    }
    EXPECT_EQ(pool.ChunkCount(), chunks);
}

}  // namespace
