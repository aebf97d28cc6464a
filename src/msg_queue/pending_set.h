// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_PENDING_SET_H
#define OSAL_PENDING_SET_H

// The message queue's pending messages, ordered by due time. Header-only;
// never installed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "osal/msg_queue.h"

namespace osal::internal {

// One pending message: its due time, its rank among the messages queued
// (which orders equal due times), and its handler. Every message QueueMsg
// makes has the parameter zero, so none is kept.
struct Pending {
    uint64_t due;
    uint64_t seq;
    IMsgHandler *handler;
};

inline bool Before(const Pending &a, const Pending &b)
{
#if defined(__SIZEOF_INT128__)
    // One wide comparison, which compilers make without a branch.
    using Key = unsigned __int128;
    return ((Key{a.due} << 64) | a.seq) < ((Key{b.due} << 64) | b.seq);
#else
    return a.due < b.due || (a.due == b.due && a.seq < b.seq);
#endif
}

// The pending messages of a queue, in one array of 24-byte slots, in one of
// two forms:
// - in order: a ring of slots from mFirst on, ascending. Every message due
//   at or after the last one (delay 0, equal delays) joins at its end, and
//   the head leaves from its front.
// - a 4-ary min-heap in slots 0 .. mCount-1, from the first message due
//   before the last one until the queue is empty again. A ring in order,
//   turned to start at slot 0, is already such a heap.
// The array doubles when full and is never shrunk until Release: the queue
// holds at most what its peak needed, and takes no memory below an earlier
// peak. Not thread-safe: the queue calls it under its lock. Never throws.
class PendingSet {
public:
    PendingSet() = default;
    ~PendingSet() { Release(); }
    PendingSet(const PendingSet &) = delete;
    PendingSet &operator=(const PendingSet &) = delete;
    PendingSet(PendingSet &&) = delete;
    PendingSet &operator=(PendingSet &&) = delete;

    bool Empty() const { return mCount == 0; }
    size_t Size() const { return mCount; }
    // Slots held: what the peak needed, rounded up to a power of two.
    size_t Capacity() const { return mCapacity; }
    // True while the messages lie in a ring in order, false while a heap.
    bool InOrder() const { return mOrdered; }
    // The smallest due time. Not on an empty set.
    uint64_t HeadDue() const { return mSlots[mOrdered ? mFirst : 0].due; }

    // Files a message behind every one of an earlier or equal due time.
    // False when the array must grow and no memory is to be had: then
    // nothing changed.
    bool Push(uint64_t due, IMsgHandler *handler)
    {
        if (mCount == mCapacity && !Grow()) {
            return false;
        }
        const Pending item{due, mNextSeq++, handler};
        if (mOrdered) {
            if (mCount == 0 || due >= At(mCount - 1).due) {
                At(mCount++) = item;
                return true;
            }
            // Due before the last one: from now on a heap, which the ring
            // in order already is once it starts at slot 0.
            Unwrap();
            mOrdered = false;
        }
        SiftUp(mCount++, item);
        return true;
    }

    // Takes out the message with the smallest due time. Not on an empty set.
    Pending PopHead()
    {
        mCount--;
        if (mOrdered) {
            const Pending head = mSlots[mFirst];
            mFirst = mCount == 0 ? 0 : (mFirst + 1) & (mCapacity - 1);
            return head;
        }
        const Pending head = mSlots[0];
        if (mCount == 0) {
            mOrdered = true;
        } else {
            // The hole at the top goes down the smallest children to the
            // bottom, where the last message, which belongs near there,
            // fills it from below: one comparison per level fewer than a
            // sift from the top.
            size_t hole = 0;
            for (size_t child = 1; child < mCount; child = 4 * hole + 1) {
                hole = LeastChild(child);
                mSlots[(hole - 1) / 4] = mSlots[hole];
            }
            SiftUp(hole, mSlots[mCount]);
        }
        return head;
    }

    // Takes out every message of `handler`, calling `dropped(handler)` for
    // each in due-time order. Allocates nothing.
    template <class Fn>
    void RemoveAll(const IMsgHandler *handler, Fn dropped)
    {
        if (mOrdered) {
            size_t kept = 0;
            for (size_t i = 0; i < mCount; i++) {
                const Pending item = At(i);
                if (item.handler == handler) {
                    dropped(item.handler);
                } else {
                    At(kept++) = item;
                }
            }
            mCount = kept;
            if (mCount == 0) {
                mFirst = 0;
            }
            return;
        }
        Pending *const end = mSlots + mCount;
        Pending *const gone = std::partition(mSlots, end, [handler](const Pending &p) { return p.handler != handler; });
        if (gone == end) {
            return;  // none of its messages: the heap is untouched
        }
        std::sort(gone, end, Before);
        for (const Pending *p = gone; p != end; p++) {
            dropped(p->handler);
        }
        mCount = static_cast<size_t>(gone - mSlots);
        if (mCount == 0) {
            mOrdered = true;
            return;
        }
        // The kept messages made a heap again, from the last parent up.
        for (size_t i = (mCount + 2) / 4; i-- > 0;) {
            SiftDown(i, mSlots[i]);
        }
    }

    // Takes out every message, calling `dropped(handler)` for each in
    // due-time order, then gives the array back.
    template <class Fn>
    void DropAll(Fn dropped)
    {
        if (!mOrdered) {
            std::sort(mSlots, mSlots + mCount, Before);  // from slot 0, as a ring in order
        }
        for (size_t i = 0; i < mCount; i++) {
            dropped(At(i).handler);
        }
        Release();
    }

private:
    static constexpr size_t kFirstCapacity = 16;  // a power of two, as every capacity

    // The i-th message of the ring in order.
    Pending &At(size_t i) { return mSlots[(mFirst + i) & (mCapacity - 1)]; }

    // Moves the ring in order to start at slot 0, in time linear in its
    // length (the array may be far larger after a peak).
    void Unwrap()
    {
        if (mFirst + mCount <= mCapacity) {
            std::memmove(mSlots, mSlots + mFirst, mCount * sizeof(Pending));
        } else {
            // [0, wrapped) continues [mFirst, mCapacity): the latter goes
            // down behind the former, then the two change places.
            const size_t wrapped = mFirst + mCount - mCapacity;
            std::memmove(mSlots + wrapped, mSlots + mFirst, (mCapacity - mFirst) * sizeof(Pending));
            std::rotate(mSlots, mSlots + wrapped, mSlots + mCount);
        }
        mFirst = 0;
    }

    // Doubles the array; a full ring that wraps is made whole again in it.
    bool Grow()
    {
        const size_t capacity = mCapacity == 0 ? kFirstCapacity : 2 * mCapacity;
        if (capacity > SIZE_MAX / sizeof(Pending)) {
            return false;
        }
        // realloc keeps the old array when it fails (the strong guarantee),
        // and moves a large one by remapping its pages.
        auto *grown = static_cast<Pending *>(std::realloc(mSlots, capacity * sizeof(Pending)));
        if (grown == nullptr) {
            return false;
        }
        if (mOrdered && mFirst != 0) {
            // Full, so the ring runs from mFirst round to mFirst - 1: its
            // start goes on behind the old end.
            std::memcpy(grown + mCapacity, grown, mFirst * sizeof(Pending));
        }
        mSlots = grown;
        mCapacity = capacity;
        return true;
    }

    void SiftUp(size_t i, const Pending &item)
    {
        while (i > 0) {
            const size_t parent = (i - 1) / 4;
            if (!Before(item, mSlots[parent])) {
                break;
            }
            mSlots[i] = mSlots[parent];
            i = parent;
        }
        mSlots[i] = item;
    }

    // The smallest of the children that start at slot `first` (< mCount).
    size_t LeastChild(size_t first) const
    {
        if (first + 4 <= mCount) {
            // Two pairs, then their winners: the first two comparisons are
            // independent of each other.
            const size_t a = Before(mSlots[first + 1], mSlots[first]) ? first + 1 : first;
            const size_t b = Before(mSlots[first + 3], mSlots[first + 2]) ? first + 3 : first + 2;
            return Before(mSlots[b], mSlots[a]) ? b : a;
        }
        size_t least = first;
        for (size_t c = first + 1; c < mCount; c++) {
            least = Before(mSlots[c], mSlots[least]) ? c : least;
        }
        return least;
    }

    // Files `item` at slot i or below, in the heap of mCount slots. `item` is
    // a copy: the slot it came from may be overwritten on the way down.
    // cppcheck-suppress passedByValue
    void SiftDown(size_t i, const Pending item)
    {
        for (size_t first = 4 * i + 1; first < mCount; first = 4 * i + 1) {
            const size_t least = LeastChild(first);
            if (!Before(mSlots[least], item)) {
                break;
            }
            mSlots[i] = mSlots[least];
            i = least;
        }
        mSlots[i] = item;
    }

    void Release()
    {
        std::free(mSlots);
        mSlots = nullptr;
        mCapacity = 0;
        mFirst = 0;
        mCount = 0;
        mOrdered = true;
    }

    Pending *mSlots = nullptr;  // from malloc; mCapacity slots
    size_t mCapacity = 0;
    size_t mFirst = 0;          // the ring's first slot (in order only)
    size_t mCount = 0;
    bool mOrdered = true;       // a ring in order; else a heap
    uint64_t mNextSeq = 0;      // the rank of the next message queued
};

}  // namespace osal::internal

#endif  // OSAL_PENDING_SET_H
