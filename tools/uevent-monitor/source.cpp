// SPDX-License-Identifier: Apache-2.0
#include "source.h"

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "osal/uevent.h"

namespace osal::monitor {

namespace {

// The socket's pending overflow mark, taken before the library's receive
// would take it unseen. Taken with a receive that peeks and never waits, not
// with getsockopt(SO_ERROR): the kernel keeps an overflowed socket closed to
// new events until a receive finds its queue empty, and with only the mark
// pending no receive of the library's would follow.
bool TakeOverflow(int fd)
{
    char byte = 0;
    return recv(fd, &byte, sizeof(byte), MSG_PEEK | MSG_DONTWAIT) < 0 && errno == ENOBUFS;
}

int64_t WallClockUs()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_REALTIME, &ts);  // cannot fail for this clock
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

bool EventSource::Open()
{
    if (!UeventInit()) {
        return false;
    }
    mFd = UeventGetFd();
    int size = kReceiveBuffer;
    if (setsockopt(mFd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        // Without the right to force it: up to the system's limit.
        (void)setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    return true;
}

int EventSource::ReceiveBuffer() const
{
    int size = 0;
    socklen_t length = sizeof(size);
    return getsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
}

EventSource::Got EventSource::Next(char *buffer, int size, int timeoutMs, int *length, int64_t *receivedUs)
{
    pollfd fds[2] = {{mFd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
    const int ready = poll(fds, mWakeFd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0) {
        return Got::kFailed;
    }
    if (ready == 0) {
        return Got::kNothing;
    }
    if ((fds[1].revents & POLLIN) != 0) {
        errno = EINTR;  // a signal came, maybe before this wait began
        return Got::kFailed;
    }
    const pollfd &pfd = fds[0];
    if ((pfd.revents & POLLNVAL) != 0) {
        errno = EBADF;  // the listener's descriptor is gone: no wait would end
        return Got::kFailed;
    }
    if ((pfd.revents & POLLERR) != 0 && TakeOverflow(mFd)) {
        mOwnMarks++;
    }
    if ((pfd.revents & POLLIN) == 0) {
        return Got::kNothing;
    }
    const int n = UeventNextEvent(buffer, size);
    if (n <= 0) {
        errno = errno != 0 ? errno : EIO;
        return Got::kFailed;
    }
    *receivedUs = WallClockUs();
    *length = n;
    return Got::kEvent;
}

LossCounters EventSource::Counters() const
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    LossCounters counters;
    // Only a reply that reaches the drop count tells it (a user-mode
    // emulator may give the first word alone).
    const bool read = getsockopt(mFd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
                      length >= (SK_MEMINFO_DROPS + 1) * sizeof(info[0]);
    counters.drops = read ? static_cast<long long>(info[SK_MEMINFO_DROPS]) : -1;
    // The library counts the marks its receive takes; this source, the ones
    // it takes before the library's receive would wait on with nothing queued.
    counters.overflows = UeventGetOverflowCount() + mOwnMarks;
    return counters;
}

uint64_t EventSource::KernelSeqnum()
{
    FILE *f = std::fopen("/sys/kernel/uevent_seqnum", "re");
    if (f == nullptr) {
        return 0;
    }
    char text[32] = "";
    const bool read = std::fgets(text, sizeof(text), f) != nullptr;
    (void)std::fclose(f);  // read-only
    std::string_view digits(text);
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) {
        digits.remove_suffix(1);
    }
    const std::optional<uint64_t> v = read ? ParseSeqnum(digits) : std::nullopt;
    return v ? *v : 0;
}

}  // namespace osal::monitor
