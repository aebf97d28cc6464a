// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_UEVENT_INTERNAL_H
#define OSAL_UEVENT_INTERNAL_H

// Pure helpers of the uevent listener; never installed.

#include <linux/netlink.h>
#include <sys/socket.h>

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

// Whether a datagram, as recvmsg described it in `msg` (sender address and
// control data), was sent by the kernel: a netlink sender with port id 0 and
// SCM_CREDENTIALS of uid 0, with no control data cut off. A userspace sender
// always has a port id of its own, whatever its rights.
inline bool IsKernelSender(const msghdr &msg)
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
            return cred.uid == 0;
        }
    }
#pragma GCC diagnostic pop
    return false;
}

}  // namespace osal::internal

#endif  // OSAL_UEVENT_INTERNAL_H
