// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_UEVENT_INTERNAL_H
#define OSAL_UEVENT_INTERNAL_H

// Pure helpers and the receive loop of the uevent listener; never installed.

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace osal::internal {

// The port id the listener asks for: the process id OR-ed with the building
// thread's pthread_self value shifted left by 16, in 32-bit arithmetic (only
// the low 16 bits of the thread value survive, in the upper half).
constexpr uint32_t UeventPortId(uint32_t pid, uint64_t thread)
{
    return pid | static_cast<uint32_t>(thread << 16);
}

// The only multicast group the kernel sends uevents to. (Other groups carry
// what user space sends, such as a device manager's re-broadcast on group 2.)
constexpr uint32_t kUeventGroup = 1;

// The uid that a file owned by the root of the user namespace that owns a
// network namespace reads as, through a descriptor of it (`ownerFd`, one of
// that namespace's /proc/net files), for this process as its user namespace
// is now: 0 in the initial namespaces, the overflow uid where that root is not
// mapped. (uid_t)-1 without a descriptor, or when it cannot be read.
inline uid_t NetOwnerUid(int ownerFd)
{
    struct stat st {};
    return ownerFd >= 0 && fstat(ownerFd, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Whether a datagram, as recvmsg described it in `msg` (sender address and
// control data), was sent by the kernel: a netlink sender with port id 0
// (a user-space socket always has a port id of its own, whatever its rights)
// and SCM_CREDENTIALS of pid 0 with uid 0 or `kernelUid()`, with no control
// data cut off. The credentials are found among any other control messages.
// `kernelUid` gives the uid the kernel's own messages to this socket carry as
// this process reads them now (see NetOwnerUid), or (uid_t)-1; it is asked
// only for a uid other than 0.
template <typename KernelUid>
bool IsKernelSender(const msghdr &msg, KernelUid kernelUid)
{
    if (msg.msg_name == nullptr || msg.msg_namelen < sizeof(sockaddr_nl) ||
        (msg.msg_flags & MSG_CTRUNC) != 0) {
        return false;
    }
    sockaddr_nl sender{};
    std::memcpy(&sender, msg.msg_name, sizeof(sender));
    if (sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
        return false;
    }
    msghdr walk = msg;  // the control-message macros take non-const pointers
    // musl's CMSG_NXTHDR compares a size_t with a pointer difference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (cmsghdr *c = CMSG_FIRSTHDR(&walk); c != nullptr; c = CMSG_NXTHDR(&walk, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
            if (cred.pid != 0) {
                return false;
            }
            if (cred.uid == 0) {
                return true;
            }
            const uid_t kernel = kernelUid();
            return kernel != static_cast<uid_t>(-1) && cred.uid == kernel;
        }
    }
#pragma GCC diagnostic pop
    return false;
}

// Room for the control data of one datagram: the credentials, and what else
// the kernel adds where a caller turned it on for the descriptor
// (NETLINK_PKTINFO, NETLINK_LISTEN_ALL_NSID, a pidfd, timestamps, a security
// label up to kUeventLabelRoom bytes). Data that does not fit is cut
// (MSG_CTRUNC), and the datagram is dropped: the credentials may be lost.
constexpr size_t kUeventLabelRoom = 512;
constexpr size_t kUeventControlSize =
    CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(nl_pktinfo)) + CMSG_SPACE(sizeof(int)) +
    CMSG_SPACE(sizeof(int)) + CMSG_SPACE(3 * sizeof(timespec)) + CMSG_SPACE(kUeventLabelRoom);

// Room for one datagram, on the receiving thread's stack. A kernel uevent is
// at most about 4 KiB ("action@devpath", then at most 2 KiB of variables, one
// of them the devpath again), so a kernel message is never cut here, only at
// the caller's length.
constexpr size_t kUeventScratchSize = 8192;

// Takes one datagram off `fd` without waiting: one recvmsg of the whole
// datagram (up to the scratch, or bufferLength if that is less) with its
// sender and control data, into the calling thread's scratch. Only a kernel
// message (IsKernelSender, with NetOwnerUid(ownerFd)) is then copied into
// `buffer`, at most bufferLength bytes; anything else is dropped and `buffer`
// is left as it was. A datagram longer than what was taken loses its rest.
// Any number of threads may call it on one socket: each datagram is taken by
// exactly one of them. bufferLength must be above 0.
// Returns the bytes copied (1 to bufferLength); 0 when a datagram was taken
// and dropped (not from the kernel, or empty); -1 when none was taken, with
// errno from recvmsg (EAGAIN: none queued; ENOBUFS: the socket overflowed,
// and that report is now cleared).
inline int TakeKernelMessage(int fd, char *buffer, int bufferLength, int ownerFd = -1)
{
    char scratch[kUeventScratchSize];
    sockaddr_nl sender{};
    alignas(cmsghdr) char control[kUeventControlSize];
    iovec iov{scratch, std::min(sizeof(scratch), static_cast<size_t>(bufferLength))};
    msghdr msg{};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof(sender);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
        return -1;
    }
    if (n == 0 || !IsKernelSender(msg, [ownerFd] { return NetOwnerUid(ownerFd); })) {
        return 0;
    }
    std::memcpy(buffer, scratch, static_cast<size_t>(n));  // n <= iov_len <= bufferLength
    return static_cast<int>(n);
}

// How one wait on the socket ended.
enum class UeventWait {
    kReady,    // something to take: a datagram, or a pending error
    kNothing,  // returned with nothing ready
    kFailed,   // failed (a signal included), or the descriptor is not open
};

// Waits on `fd`, with no time limit, until a receive would not block. poll,
// not select: the descriptor may lie beyond what an fd_set holds.
inline UeventWait WaitForDatagram(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, -1);
    if (ready < 0 || (ready > 0 && (pfd.revents & POLLNVAL) != 0)) {
        return UeventWait::kFailed;
    }
    return ready == 0 ? UeventWait::kNothing : UeventWait::kReady;
}

// The receive loop of UeventNextEvent on `fd`: returns the length of the next
// kernel message, copied into `buffer` as TakeKernelMessage does, or 0 when a
// wait failed. Waits only when a receive took nothing, so a queued message
// costs one system call; dropped datagrams and overflow reports cost no wait.
// `onNothing` is called for each wait that returned with nothing ready,
// `onOverflow` for each overflow report (ENOBUFS) a receive took, when it
// took it. `ownerFd` as for TakeKernelMessage. Holds no lock.
template <typename OnNothing, typename OnOverflow>
int ReceiveKernelMessage(int fd, char *buffer, int bufferLength, OnNothing onNothing, OnOverflow onOverflow,
                         int ownerFd = -1)
{
    for (;;) {
        const int n = TakeKernelMessage(fd, buffer, bufferLength, ownerFd);
        if (n > 0) {
            return n;
        }
        if (n < 0 && errno == ENOBUFS) {
            onOverflow();
            continue;  // what follows the report may be queued already
        }
        if (n == 0) {
            continue;  // dropped
        }
        switch (WaitForDatagram(fd)) {
        case UeventWait::kFailed:
            return 0;
        case UeventWait::kNothing:
            onNothing();
            break;
        case UeventWait::kReady:
            break;
        }
    }
}

}  // namespace osal::internal

#endif  // OSAL_UEVENT_INTERNAL_H
