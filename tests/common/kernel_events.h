// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_KERNEL_EVENTS_H
#define OSAL_TESTS_KERNEL_EVENTS_H

// Real kernel events for the tests of the uevent listener and its tools.
// Writing "change <uuid> KEY=VALUE ..." to lo's uevent file (root only) makes
// the kernel send one "change" event for lo that carries SYNTH_UUID=<uuid> and
// SYNTH_ARG_KEY=VALUE for each pair. Every uevent socket on the machine gets
// it, other programs' events come and go: a test tells its own by uuid.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace osaltest {

constexpr const char *kLoUevent = "/sys/devices/virtual/net/lo/uevent";
// How long a test waits for an event that the kernel was asked to send.
constexpr std::chrono::milliseconds kKernelEventDeadline{10000};

// A fresh random uuid (8-4-4-4-12 lower-case hex digits). Where getrandom
// fails, a count of the process's calls mixed with its pid and the clock:
// two calls in one process never give the same one.
inline std::string NewUuid()
{
    unsigned char b[16] = {};
    if (getrandom(b, sizeof(b), 0) != static_cast<ssize_t>(sizeof(b))) {
        static std::atomic<unsigned long long> calls{0};
        const unsigned long long count = calls.fetch_add(1) + 1;
        const auto pid = static_cast<unsigned long long>(getpid());
        const auto now = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        std::memcpy(b, &count, sizeof(count));
        const unsigned long long mixed = (pid << 32) ^ now;
        std::memcpy(b + 8, &mixed, sizeof(mixed));
    }
    char s[37];
    std::snprintf(s, sizeof(s),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return s;
}

// The field that marks the event of Trigger(uuid).
inline std::string UuidField(const std::string &uuid)
{
    return "SYNTH_UUID=" + uuid;
}

// Whether the `length` bytes at `data` hold `what`.
inline bool Contains(const char *data, size_t length, const std::string &what)
{
    return memmem(data, length, what.data(), what.size()) != nullptr;
}

// Makes the kernel send "change" for lo with SYNTH_UUID=<uuid> and, for each
// "KEY=VALUE" in `args` (separated by spaces), SYNTH_ARG_KEY=VALUE. False,
// with errno set, when the file cannot be opened or the kernel refused.
inline bool Trigger(const std::string &uuid, const std::string &args = "")
{
    const std::string text = "change " + uuid + (args.empty() ? "" : " " + args);
    const int fd = open(kLoUevent, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = write(fd, text.data(), text.size());
    const int err = n < 0 ? errno : EIO;
    close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        errno = err;
        return false;
    }
    return true;
}

// A datagram that reads like lo's event carrying `uuid`, with `fields` after
// the uuid and a FORGED=<padding times 'f'> field last: what a user-space
// netlink socket sends to fool a listener, which must drop it.
inline std::string ForgedEvent(const std::string &uuid, size_t padding,
                               const std::vector<std::string> &fields = {})
{
    std::vector<std::string> all = {"ACTION=change", UuidField(uuid)};
    all.insert(all.end(), fields.begin(), fields.end());
    all.push_back("FORGED=" + std::string(padding, 'f'));
    std::string text = "change@/devices/virtual/net/lo";
    for (const std::string &field : all) {
        text += '\0';
        text += field;
    }
    text += '\0';
    return text;
}

// A raw socket on the kernel's uevent group that keeps what the kernel sent,
// in a 1 MiB receive buffer (forced where the process may).
class KernelWitness {
public:
    KernelWitness() : mFd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT))
    {
        int size = 1 << 20;
        (void)setsockopt(mFd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));  // room only
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1;
        if (mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            const int err = errno;
            close(mFd);
            mFd = -1;
            errno = err;
        }
    }
    ~KernelWitness()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    KernelWitness(const KernelWitness &) = delete;
    KernelWitness &operator=(const KernelWitness &) = delete;

    // False (errno set) when the socket could not be opened and bound.
    bool Valid() const { return mFd >= 0; }

    // The kernel's next message carrying `uuid`, byte for byte; "" when none
    // came within `timeout`.
    std::string Next(const std::string &uuid,
                     std::chrono::milliseconds timeout = kKernelEventDeadline)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::string field = UuidField(uuid);
        std::vector<char> buf(65536);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) {
                return "";
            }
            pollfd pfd{mFd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0) {
                continue;
            }
            sockaddr_nl sender{};
            socklen_t senderLength = sizeof(sender);
            const ssize_t n = recvfrom(mFd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&sender), &senderLength);
            if (n > 0 && sender.nl_pid == 0 && Contains(buf.data(), static_cast<size_t>(n), field)) {
                return std::string(buf.data(), static_cast<size_t>(n));
            }
        }
    }

private:
    int mFd;
};

// Why this process cannot see the kernel events it triggers, or "" when it
// can: found out once, with one event of its own.
inline std::string KernelEventsUnavailable()
{
    static const std::string reason = [] {
        if (geteuid() != 0) {
            return std::string("not root: ") + kLoUevent + " is writable by root only";
        }
        const int fd = open(kLoUevent, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::string("cannot open ") + kLoUevent + " for writing (" +
                   std::strerror(errno) + "; sysfs read-only?)";
        }
        close(fd);
        KernelWitness witness;
        if (!witness.Valid()) {
            return std::string("cannot open a kernel uevent socket: ") + std::strerror(errno);
        }
        const std::string uuid = NewUuid();
        if (!Trigger(uuid)) {
            return std::string("the kernel refused a synthetic uevent: ") + std::strerror(errno);
        }
        if (witness.Next(uuid).empty()) {
            return std::string("events of lo do not reach this network namespace");
        }
        return std::string();
    }();
    return reason;
}

// The kernel's count of datagrams it dropped on the socket `fd` for want of
// room, or -1 where it cannot be read (a user-mode emulator may pass on only
// the first word of SO_MEMINFO).
inline long long SocketDrops(int fd)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
                   length >= (SK_MEMINFO_DROPS + 1) * sizeof(info[0])
               ? static_cast<long long>(info[SK_MEMINFO_DROPS])
               : -1;
}

// Whether a netlink socket's drop count can be read here (SocketDrops).
inline bool DropCountsReadable()
{
    static const bool readable = [] {
        const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        const bool ok = fd >= 0 && SocketDrops(fd) >= 0;
        if (fd >= 0) {
            close(fd);
        }
        return ok;
    }();
    return readable;
}

}  // namespace osaltest

// Skips the calling test where a socket's drop count cannot be read
// (DropCountsReadable). One wording wherever it is used.
#define OSAL_REQUIRE_DROP_COUNTS()                                                    \
    do {                                                                              \
        if (!::osaltest::DropCountsReadable()) {                                      \
            GTEST_SKIP() << "the socket's drop count (SO_MEMINFO) cannot be read here"; \
        }                                                                             \
    } while (0)

// Skips the calling test where the kernel cannot be made to send events this
// process receives (KernelEventsUnavailable). One wording wherever it is used.
#define OSAL_REQUIRE_KERNEL_EVENTS()                                                  \
    do {                                                                              \
        const std::string osalKernelEventsWhy = ::osaltest::KernelEventsUnavailable(); \
        if (!osalKernelEventsWhy.empty()) {                                           \
            GTEST_SKIP() << "kernel events unavailable: " << osalKernelEventsWhy;     \
        }                                                                             \
    } while (0)

#endif  // OSAL_TESTS_KERNEL_EVENTS_H
