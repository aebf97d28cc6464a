// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_UEVENT_MONITOR_SOURCE_H
#define OSAL_UEVENT_MONITOR_SOURCE_H

// The event source: the library's uevent listener, waited on in the
// monitor's own loop, and the counters that tell its losses.

#include <cstdint>

#include "loss.h"

namespace osal::monitor {

class EventSource {
public:
    // How one call of Next ended.
    enum class Got {
        kEvent,    // an event in the buffer
        kNothing,  // nothing within the time given, or only an overflow mark (taken)
        kFailed,   // the wait failed, a signal included (errno set)
    };

    // Opens the library's listener and raises its receive buffer to
    // kReceiveBuffer. False when the listener holds no socket.
    bool Open();

    // The receive buffer the kernel gives the socket, in bytes; 0 if unknown.
    int ReceiveBuffer() const;

    // A descriptor whose being readable ends every wait of Next (kFailed,
    // errno EINTR): the monitor's signal pipe. -1, the default: none.
    void WakeOn(int fd) { mWakeFd = fd; }

    // Waits up to `timeoutMs` (-1: no limit) for the next kernel event and
    // receives it into `buffer` (`size` bytes) with its wall-clock time.
    Got Next(char *buffer, int size, int timeoutMs, int *length, int64_t *receivedUs);

    // The socket's drop count and the overflow marks taken so far, by the
    // library's receive and by this source.
    LossCounters Counters() const;

    // The kernel's count of events sent so far, or 0.
    static uint64_t KernelSeqnum();

    // Room for a burst (a cold plug sends thousands of events at once): the
    // receive buffer asked for, forced where the process may (root), else as
    // far as the system's limit allows.
    static constexpr int kReceiveBuffer = 128 << 20;

private:
    int mFd = -1;
    int mWakeFd = -1;
    uint64_t mOwnMarks = 0;  // overflow marks this source took itself
};

}  // namespace osal::monitor

#endif  // OSAL_UEVENT_MONITOR_SOURCE_H
