// SPDX-License-Identifier: Apache-2.0
#include "msg_queue/queue_observe.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace osal::internal {

void QueueStats::Read(MsgQueueStats &out) const
{
    out.queued = queued.Read();
    out.delivered = delivered.Read();
    out.removed = removed.Read();
    out.dropped = dropped.Read();
    out.refusedNoSys = refusedNoSys.Read();
    out.refusedNoMem = refusedNoMem.Read();
    out.pending = pending.load(std::memory_order_relaxed);
    out.peakPending = peak.load(std::memory_order_relaxed);
    for (int i = 0; i < kStatBuckets; i++) {
        out.lateness[i] = lateness[i].Read();
        out.handleTime[i] = handleTime[i].Read();
    }
}

void QueueStats::Reset()
{
    queued.Reset();
    delivered.Reset();
    removed.Reset();
    dropped.Reset();
    refusedNoSys.Reset();
    refusedNoMem.Reset();
    // The peak starts again from what is pending now; a writer that raises it
    // meanwhile raises it to a count that was pending since.
    peak.store(pending.load(std::memory_order_relaxed), std::memory_order_relaxed);
    for (int i = 0; i < kStatBuckets; i++) {
        lateness[i].Reset();
        handleTime[i].Reset();
    }
}

namespace {

// The number of writers that may be using the trace descriptor
// they read. Sequentially consistent, with gTraceFd: a writer that counted itself
// in after SetFd's exchange reads the new descriptor, and one that counted
// itself in before is waited for before the old one is closed.
std::atomic<unsigned> gTraceWriters{0};

}  // namespace

std::atomic<int> gTraceFd{-1};

void TraceWrite(const char *line, size_t length)
{
    gTraceWriters.fetch_add(1);
    const int fd = gTraceFd.load();
    if (fd >= 0) {
        // One write per line: the kernel takes a marker whole or not at all.
        ssize_t r;
        do {
            r = write(fd, line, length);
        } while (r < 0 && errno == EINTR);
    }
    gTraceWriters.fetch_sub(1);
}

int TraceSetFd(int fd)
{
    int mine = -1;
    if (fd >= 0) {
        mine = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (mine < 0) {
            return -1;
        }
    }
    const int old = gTraceFd.exchange(mine);
    if (old >= 0) {
        // A writer holds the old descriptor for the length of one write.
        while (gTraceWriters.load() != 0) {
            sched_yield();
        }
        (void)close(old);
    }
    return 0;
}

}  // namespace osal::internal
