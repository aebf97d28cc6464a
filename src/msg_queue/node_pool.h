// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_NODE_POOL_H
#define OSAL_NODE_POOL_H

// The message queue's node storage: small blocks carved from a few large
// chunks, so that queuing and delivering a message touch no allocator on the
// steady path. Header-only; never installed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace osal::internal {

// Blocks of a few small sizes (multiples of kAlign bytes, up to kMaxBlock)
// carved from chunks taken from malloc. A freed block goes at the end of the
// free list of its size and is handed out again before anything new is
// carved, and a new chunk is taken only when nothing is left to carve: the
// pool therefore
// holds at most its peak of blocks in use, per size, plus the unused end of
// its newest chunk. Chunks start at kFirstChunk bytes and double up to
// kMaxChunk, so that a queue with a handful of messages stays small.
// Not thread-safe: its owner serialises every call (the queue does so with its
// lock). Never throws.
class NodePool {
public:
    static constexpr size_t kAlign = alignof(void *);
    static constexpr size_t kMaxBlock = 64;
    // Bytes asked of malloc for the first and the largest chunks: a little
    // under a power of two, so that malloc's own header rounds them to one.
    static constexpr size_t kMallocHeader = 2 * sizeof(void *);
    static constexpr size_t kFirstChunk = 1024 - kMallocHeader;
    static constexpr size_t kMaxChunk = size_t{64} * 1024 - kMallocHeader;

    NodePool() noexcept = default;
    ~NodePool() { Release(); }
    NodePool(const NodePool &) = delete;
    NodePool &operator=(const NodePool &) = delete;
    NodePool(NodePool &&) = delete;
    NodePool &operator=(NodePool &&) = delete;

    // A block of at least `size` bytes (1 to kMaxBlock), aligned to kAlign;
    // null when it needs a new chunk and malloc refuses one, in which case
    // the pool is as it was.
    void *Allocate(size_t size) noexcept
    {
        const size_t cls = ClassOf(size);
        FreeBlock *block = mFree[cls];
        if (block != nullptr) {
            FreeBlock *next = block->next;
            mFree[cls] = next;
            if (next == nullptr) {
                mFreeTail[cls] = nullptr;
            } else {
                // The next Allocate hands it out and its caller writes it:
                // fetch it now, for writing, rather than stall on it then.
                __builtin_prefetch(next, 1);
            }
            return block;
        }
        const size_t bytes = (cls + 1) * kAlign;
        if (static_cast<size_t>(mEnd - mNext) < bytes && !Refill()) {
            return nullptr;
        }
        void *carved = mNext;
        mNext += bytes;
        return carved;
    }

    // Gives back a block that Allocate(`size`) handed out, with the same size.
    void Deallocate(void *block, size_t size) noexcept
    {
        const size_t cls = ClassOf(size);
        auto *freed = static_cast<FreeBlock *>(block);  // an implicit-lifetime type
        freed->next = nullptr;
        if (mFreeTail[cls] != nullptr) {
            mFreeTail[cls]->next = freed;
        } else {
            mFree[cls] = freed;
        }
        mFreeTail[cls] = freed;
    }

    // Frees every chunk. Only while no block is in use; the pool starts over
    // with a small chunk on its next Allocate.
    void Release() noexcept
    {
        while (mChunks != nullptr) {
            Chunk *next = mChunks->next;
            std::free(mChunks);
            mChunks = next;
        }
        for (size_t cls = 0; cls < kClasses; cls++) {
            mFree[cls] = nullptr;
            mFreeTail[cls] = nullptr;
        }
        mNext = nullptr;
        mEnd = nullptr;
        mChunkCount = 0;
        mBytesHeld = 0;
        mNextChunk = kFirstChunk;
    }

    size_t ChunkCount() const noexcept { return mChunkCount; }
    // Bytes of the chunks held, as asked of malloc.
    size_t BytesHeld() const noexcept { return mBytesHeld; }

private:
    struct FreeBlock {
        FreeBlock *next;
    };
    // At the start of each chunk; blocks follow it.
    struct alignas(kAlign) Chunk {
        Chunk *next;
    };
    static constexpr size_t kClasses = kMaxBlock / kAlign;

    static constexpr size_t ClassOf(size_t size) { return size <= kAlign ? 0 : (size - 1) / kAlign; }

    // Takes a new chunk and carves from it from now on; the unused end of the
    // previous one (less than kMaxBlock bytes) is given up.
    bool Refill() noexcept
    {
        void *memory = std::malloc(mNextChunk);
        if (memory == nullptr) {
            return false;
        }
        auto *chunk = static_cast<Chunk *>(memory);  // an implicit-lifetime type
        chunk->next = mChunks;
        mChunks = chunk;
        mNext = reinterpret_cast<char *>(chunk) + sizeof(Chunk);
        mEnd = reinterpret_cast<char *>(chunk) + mNextChunk;
        mChunkCount++;
        mBytesHeld += mNextChunk;
        mNextChunk = std::min(kMaxChunk, (mNextChunk + kMallocHeader) * 2 - kMallocHeader);
        return true;
    }

    // One free list per block size, oldest first: a block is handed out
    // again only after every block freed before it, so that where one thread
    // frees and another allocates (the queue's worker and its clients) the
    // block's memory has long left the freeing core's cache.
    FreeBlock *mFree[kClasses] = {};
    FreeBlock *mFreeTail[kClasses] = {};  // the newest of each list
    char *mNext = nullptr;            // the next byte to carve, in the newest chunk
    char *mEnd = nullptr;             // the end of the newest chunk
    Chunk *mChunks = nullptr;         // every chunk held, newest first
    size_t mChunkCount = 0;
    size_t mBytesHeld = 0;
    size_t mNextChunk = kFirstChunk;  // bytes to ask for on the next refill
};

// A standard allocator on a NodePool, for node-based containers (std::map,
// std::list), which only ever allocate one node at a time. Reports an empty
// pool that cannot refill by throwing std::bad_alloc, as containers expect.
template <class T>
class PoolAllocator {
public:
    using value_type = T;

    explicit PoolAllocator(NodePool *pool) noexcept : mPool(pool) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U> &other) noexcept : mPool(other.Pool())
    {
    }

    T *allocate(size_t n)
    {
        static_assert(sizeof(T) <= NodePool::kMaxBlock, "a node too large for the pool");
        static_assert(alignof(T) <= NodePool::kAlign, "a node aligned beyond the pool's blocks");
        void *block = n == 1 ? mPool->Allocate(sizeof(T)) : nullptr;
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T *>(block);
    }
    void deallocate(T *block, size_t n) noexcept { mPool->Deallocate(block, n * sizeof(T)); }

    NodePool *Pool() const noexcept { return mPool; }

    template <class U>
    bool operator==(const PoolAllocator<U> &other) const noexcept
    {
        return mPool == other.Pool();
    }
    template <class U>
    bool operator!=(const PoolAllocator<U> &other) const noexcept
    {
        return mPool != other.Pool();
    }

private:
    NodePool *mPool;  // not owned
};

}  // namespace osal::internal

#endif  // OSAL_NODE_POOL_H
