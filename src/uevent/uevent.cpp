// SPDX-License-Identifier: Apache-2.0
// The process-wide kernel uevent listener, its registry of native handlers and
// their static initialisation.
//
// Lifetime: the registry (its mutex, then its list) is built when the library
// is loaded. The listener is built on first use through Singleton, so its exit
// handler is registered later and runs earlier: at exit or unload the listener
// closes its socket first, then the list frees its entries, then the mutex
// goes.
#include "osal/uevent.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "log/log.h"
#include "osal/singleton.h"
#include "securec.h"
#include "uevent/uevent_internal.h"

namespace osal {
namespace {

// The listener. Built only by Singleton<Uevent>::GetInstance().
class Uevent {
public:
    Uevent() : socketFd(-1), bufferSize(kBufferSize) { Init(); }

    virtual ~Uevent()
    {
        if (socketFd != -1) {
            OSAL_LOGE(nullptr, "close socket!");
            (void)close(socketFd);  // nothing is left to report to at exit
        }
        if (netOwnerFd != -1) {
            (void)close(netOwnerFd);
        }
    }

    Uevent(const Uevent &) = delete;
    Uevent &operator=(const Uevent &) = delete;
    Uevent(Uevent &&) = delete;
    Uevent &operator=(Uevent &&) = delete;

    int32_t socketFd;    // -1: no socket; set in the constructor, then never changed
    int32_t bufferSize;  // forced size of the kernel receive and send buffers; constant
    // A /proc/net file of the socket's network namespace (O_PATH), or -1; set
    // in the constructor, then never changed. Its owner, read when a message
    // arrives, is the uid the kernel's messages to the socket carry as this
    // process sees them then (see internal::NetOwnerUid).
    int32_t netOwnerFd = -1;

private:
    static constexpr int32_t kBufferSize = 65536;

    void Init();
};

// Opens, configures and binds the socket; leaves socketFd at -1 on failure.
void Uevent::Init()
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        OSAL_LOGE(nullptr, "%s: create socket fail", "Init");
        return;
    }

    sockaddr_nl addr;
    (void)memset_s(&addr, sizeof(addr), 0, sizeof(addr));  // cannot fail: sizes are exact
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = internal::UeventPortId(static_cast<uint32_t>(getpid()),
                                         static_cast<uint64_t>(pthread_self()));
    addr.nl_groups = internal::kUeventGroup;  // the kernel's uevents, nothing user space sends elsewhere

    // Buffer sizes are a hint: a socket that keeps the default size still works.
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof(bufferSize));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufferSize, sizeof(bufferSize));
    // Sender credentials on every datagram, for the sender check. Cannot fail
    // on a socket; if it ever did, every datagram would lack credentials and
    // be dropped, never trusted.
    int passCred = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passCred, sizeof(passCred));

    int r = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    if (r != 0 && errno == EADDRINUSE) {
        // Another netlink socket of this process holds that port id: let the
        // kernel assign a free one.
        addr.nl_pid = 0;
        r = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    }
    if (r != 0) {
        const int err = errno;
        // strerror: a constant text in musl, a per-thread buffer in glibc 2.32 on.
        OSAL_LOGE(nullptr, "%s: get socket fd fail, detail error is %s", "Init",
                  strerror(err));  // NOLINT(concurrency-mt-unsafe)
        (void)close(fd);  // never bound; nothing to report
        return;
    }
    socketFd = fd;
    // The socket lives in this thread's network namespace as it is now.
    // Without /proc only credentials of uid 0 are taken.
    netOwnerFd = open("/proc/thread-self/net/netlink", O_PATH | O_CLOEXEC);
    if (netOwnerFd < 0) {
        netOwnerFd = open("/proc/self/net/netlink", O_PATH | O_CLOEXEC);
    }
    OSAL_LOGI(nullptr, "socketInit success !");
}

// One registration.
struct UeventManager {
    UeventNativeHandler handler;
    void *userData;  // handed back to the handler; neither owned nor read
};

// The registry's list: doubly linked, most recent registration at the front,
// one heap node per entry. Guarded by gRegistryMutex.
class UeventRegistry {
public:
    constexpr UeventRegistry() = default;
    ~UeventRegistry()
    {
        // At exit or unload: frees the entries, leaves their user data alone.
        while (mHead != nullptr) {
            Node *next = mHead->next;
            delete mHead;
            mHead = next;
        }
    }
    UeventRegistry(const UeventRegistry &) = delete;
    UeventRegistry &operator=(const UeventRegistry &) = delete;

    struct Node {
        UeventManager entry;
        Node *prev;
        Node *next;
    };

    // Takes ownership of `node` and links it at the front.
    void PushFront(Node *node)
    {
        node->prev = nullptr;
        node->next = mHead;
        if (mHead != nullptr) {
            mHead->prev = node;
        }
        mHead = node;
    }

    // Unlinks and frees the first entry of `handler`; false when none matched.
    bool RemoveFirst(UeventNativeHandler handler)
    {
        for (Node *node = mHead; node != nullptr; node = node->next) {
            if (node->entry.handler != handler) {
                continue;
            }
            if (node->prev != nullptr) {
                node->prev->next = node->next;
            } else {
                mHead = node->next;
            }
            if (node->next != nullptr) {
                node->next->prev = node->prev;
            }
            delete node;
            return true;
        }
        return false;
    }

    // Calls every entry, front to end.
    void Dispatch(const char *msg, int length) const
    {
        for (const Node *node = mHead; node != nullptr; node = node->next) {
            node->entry.handler(node->entry.userData, msg, length);
        }
    }

private:
    Node *mHead = nullptr;
};

// Built at load in this order and destroyed at exit in the reverse one: the
// list (freeing its entries) before the mutex that guards it.
std::mutex gRegistryMutex;
UeventRegistry gRegistry;  // guarded by gRegistryMutex

// Overflow reports (ENOBUFS) that receives of UeventNextEvent took, on any
// thread. Constant-initialised and trivially destroyed: readable at any time,
// before the listener is built and during exit. Only ever incremented;
// relaxed, since it orders nothing else.
std::atomic<uint64_t> gOverflowCount{0};

}  // namespace
}  // namespace osal

using osal::Singleton;
using osal::Uevent;

bool UeventInit(void)
{
    return Singleton<Uevent>::GetInstance().socketFd > 0;
}

int UeventGetFd(void)
{
    return Singleton<Uevent>::GetInstance().socketFd;
}

int UeventNextEvent(char *buffer, int bufferLength)
{
    if (buffer == nullptr || bufferLength <= 0) {
        OSAL_LOGE(nullptr, "%s: buffer or bufferLength is null", "UeventNextEvent");
        return -1;
    }
    const Uevent &listener = Singleton<Uevent>::GetInstance();
    const int fd = listener.socketFd;
    if (fd < 0) {
        OSAL_LOGE(nullptr, "fail to select");
        return 0;
    }
    const int length = osal::internal::ReceiveKernelMessage(
        fd, buffer, bufferLength, [] { OSAL_LOGE(nullptr, "select timeout"); },
        [] { osal::gOverflowCount.fetch_add(1, std::memory_order_relaxed); }, listener.netOwnerFd);
    if (length <= 0) {
        OSAL_LOGE(nullptr, "fail to select");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(osal::gRegistryMutex);
        osal::gRegistry.Dispatch(buffer, length);
    }
    return length;
}

int UeventAddNativeHandler(UeventNativeHandler handler, void *userData)
{
    if (handler == nullptr) {
        OSAL_LOGE(nullptr, "%s: handler is null", "UeventAddNativeHandler");
        return -1;
    }
    auto *node = new (std::nothrow) osal::UeventRegistry::Node{{handler, userData}, nullptr, nullptr};
    if (node == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(osal::gRegistryMutex);
    osal::gRegistry.PushFront(node);
    return 0;
}

int UeventRemoveNativeHandler(UeventNativeHandler handler)
{
    std::lock_guard<std::mutex> lock(osal::gRegistryMutex);
    return osal::gRegistry.RemoveFirst(handler) ? 0 : -1;
}

uint64_t UeventGetOverflowCount(void)
{
    return osal::gOverflowCount.load(std::memory_order_relaxed);
}
