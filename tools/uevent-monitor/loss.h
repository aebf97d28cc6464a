// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_UEVENT_MONITOR_LOSS_H
#define OSAL_UEVENT_MONITOR_LOSS_H

// Loss accounting: which events the kernel dropped on the monitor's socket.
//
// A loss is known only from the kernel: the socket's drop count (each
// datagram it could not queue) and the overflow marks (ENOBUFS) that were
// taken off the socket, by the library's receive or by the monitor. A jump in
// SEQNUM alone is no loss: the kernel numbers the events of every network
// namespace in one sequence and sends each only to its own namespace's
// sockets. The SEQNUMs around a loss are given as a hint of which events
// were lost. Pure: the caller reads the counters and the clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "event.h"

namespace osal::monitor {

// What the kernel and the library tell about the socket, read together.
struct LossCounters {
    long long drops = 0;     // the socket's drop count; -1: cannot be read
    uint64_t overflows = 0;  // overflow marks taken off the socket so far
};

// One loss, as reported in one line.
struct LossReport {
    long long dropped = -1;  // datagrams the kernel dropped; -1: not known
    bool haveRange = false;  // first..last: the SEQNUMs among which they were
    uint64_t first = 0;
    uint64_t last = 0;

    bool operator==(const LossReport &o) const
    {
        return dropped == o.dropped && haveRange == o.haveRange && first == o.first && last == o.last;
    }
};

// The line for `report`, without the program's name and without '\n'.
std::string FormatLoss(const LossReport &report);

// The loss state of one socket, from the counters when it was opened.
class LossAccount {
public:
    explicit LossAccount(LossCounters start = {}) : mCounters(start) {}

    // Counters read with no event: after an overflow mark was taken, or a
    // wait that found nothing.
    void Observe(const LossCounters &now);

    // A kernel event was received, shown or not: its SEQNUM, if it has one,
    // and the counters read right after it. A loss pending before this event
    // is settled by it when its SEQNUM leaves a gap: the events in the gap are
    // the hint.
    std::optional<LossReport> Received(std::optional<uint64_t> seqnum, const LossCounters &now);

    // Settles a pending loss with no later event to bound it, from the
    // counters and the kernel's count of events sent so far (0: not known),
    // which ends the hint; those SEQNUMs count as seen from then on.
    std::optional<LossReport> Settle(const LossCounters &now, uint64_t kernelSeqnum);

    bool Pending() const { return mPending; }

private:
    LossCounters mCounters;
    bool mPending = false;
    long long mDropped = 0;  // of the pending loss; -1: not known
    bool mHaveLast = false;
    uint64_t mLast = 0;      // the SEQNUM of the last event received
};

// The monitor's view of its received events: which are shown, and which
// losses they settle. Every received event counts, shown or not.
class Session {
public:
    explicit Session(Filter filter, LossCounters start = {}) : mFilter(std::move(filter)), mLoss(start) {}

    struct Step {
        Event event;
        bool shown = false;
        std::optional<LossReport> loss;  // settled by this event
    };

    // One received event (`raw` must outlive the step's views) and the
    // counters read right after it.
    Step Take(std::string_view raw, const LossCounters &now);

    LossAccount &Loss() { return mLoss; }

private:
    Filter mFilter;
    LossAccount mLoss;
};

}  // namespace osal::monitor

#endif  // OSAL_UEVENT_MONITOR_LOSS_H
