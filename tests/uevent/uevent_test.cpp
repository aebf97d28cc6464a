// SPDX-License-Identifier: Apache-2.0
// The uevent listener on real kernel events. Writing "change <uuid> KEY=VALUE"
// to lo's uevent file makes the kernel send one event carrying SYNTH_UUID=<uuid>;
// each test waits for its own uuids, and a raw witness socket records what the
// kernel really sent. The listener is built once per process, so the cases about
// building it run in a fresh child process each.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "common/faults.h"
#include "common/kernel_events.h"
#include "common/log_capture.h"
#include "common/sync.h"
#include "osal/uevent.h"
#include "uevent/uevent_internal.h"

namespace {

using osaltest::Contains;
using osaltest::Event;
using osaltest::ForgedEvent;
using osaltest::KernelWitness;
using osaltest::NewUuid;
using osaltest::Trigger;
using osaltest::UuidField;
using osaltest::Watchdog;
using osaltest::kLogError;
using osaltest::kLogInfo;
using osaltest::LogCapture;

constexpr std::chrono::milliseconds kEventDeadline = osaltest::kKernelEventDeadline;

constexpr char kGuard = '\xA5';  // what a test puts in its buffer beforehand

// Whether `got` holds exactly `want`; on a mismatch, says where (messages are
// too long to print whole).
testing::AssertionResult SameBytes(const std::string &got, const std::string &want)
{
    if (got == want) {
        return testing::AssertionSuccess();
    }
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) {
        i++;
    }
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at offset " << i;
}

// Whether bytes [from, end) of `buf` still hold the guard.
testing::AssertionResult GuardIntact(const std::vector<char> &buf, size_t from)
{
    for (size_t i = from; i < buf.size(); i++) {
        if (buf[i] != kGuard) {
            return testing::AssertionFailure() << "byte " << i << " behind the message was written";
        }
    }
    return testing::AssertionSuccess();
}

// Whether `log` holds exactly one line: `text`, at `level`, without a tag (the
// listener tags none of its lines).
testing::AssertionResult OnlyLine(const LogCapture &log, const std::string &text, int level)
{
    const std::vector<osaltest::LogLine> lines = log.Lines();
    if (lines.size() != 1) {
        testing::AssertionResult failure = testing::AssertionFailure();
        failure << lines.size() << " lines where one was expected:";
        for (const std::string &line : log.Texts()) {
            failure << " \"" << line << "\"";
        }
        return failure;
    }
    const osaltest::LogLine &line = lines[0];
    if (line.text != text || line.level != level || line.tag.has_value()) {
        return testing::AssertionFailure() << "\"" << line.text << "\" at level " << line.level
                                           << (line.tag.has_value() ? " with tag \"" + *line.tag + "\"" : "")
                                           << ", where \"" << text << "\" at level " << level
                                           << " without a tag was expected";
    }
    return testing::AssertionSuccess();
}

// A message of somebody else's event: a well-formed "action@/devpath" header.
// Anything else (the rest of a cut message, say) is not a kernel event.
bool LooksLikeKernelEvent(const char *data, size_t length)
{
    size_t i = 0;
    while (i < length && data[i] >= 'a' && data[i] <= 'z') {
        i++;
    }
    return i > 0 && i + 1 < length && data[i] == '@' && data[i + 1] == '/';
}

// Calls UeventNextEvent once a message is queued on the listener's socket;
// -2 when none came before the deadline (with a timeout of 0: when none is
// queued now).
int NextEventWithin(char *buffer, int length, std::chrono::milliseconds timeout = kEventDeadline)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{UeventGetFd(), POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0))) <= 0) {
            return -2;
        }
        if ((pfd.revents & POLLIN) != 0) {
            return UeventNextEvent(buffer, length);
        }
        // Only a pending error (an overflow): with nothing queued, the call
        // would consume it and wait on past the deadline. A receive that
        // takes nothing consumes it instead. Not getsockopt(SO_ERROR): the
        // kernel may leave an overflowed socket closed to new events until a
        // receive finds its queue empty, and that call is no receive.
        char byte = 0;
        (void)recv(UeventGetFd(), &byte, sizeof(byte), MSG_PEEK | MSG_DONTWAIT);
    }
}

// Receives until a message carrying one of `uuids` arrives and returns its
// length, or -2 when none came within `timeout` (no failure); its index in
// `uuids` goes to *which. Complete events of other programs are skipped (the
// buffer is then filled with the guard again); any other message, or a
// failed call, fails the test.
int NextOwnEventWithin(char *buffer, int length, const std::vector<std::string> &uuids, size_t *which,
                       std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int n = left.count() > 0 ? NextEventWithin(buffer, length, left) : -2;
        if (n == -2) {
            return -2;
        }
        if (n <= 0) {
            ADD_FAILURE() << "UeventNextEvent gave " << n;
            return n;
        }
        for (size_t i = 0; i < uuids.size(); i++) {
            if (Contains(buffer, static_cast<size_t>(n), UuidField(uuids[i]))) {
                if (which != nullptr) {
                    *which = i;
                }
                return n;
            }
        }
        if (!LooksLikeKernelEvent(buffer, static_cast<size_t>(n))) {
            ADD_FAILURE() << "received something that is no kernel event ("
                          << n << " bytes beginning \"" << std::string(buffer, n < 40 ? n : 40) << "\")";
            return -1;
        }
        std::memset(buffer, kGuard, static_cast<size_t>(length));  // as before that event
    }
}

// As above, within the deadline for an event; not receiving one fails the test.
int NextOwnEvent(char *buffer, int length, const std::vector<std::string> &uuids, size_t *which = nullptr)
{
    const int n = NextOwnEventWithin(buffer, length, uuids, which, kEventDeadline);
    if (n == -2) {
        ADD_FAILURE() << "no own event within the deadline";
    }
    return n;
}

int NextOwnEvent(char *buffer, int length, const std::string &uuid)
{
    return NextOwnEvent(buffer, length, std::vector<std::string>{uuid});
}

// Datagrams the kernel could not queue on `fd` so far; -1 where that cannot
// be read.
long Drops(int fd)
{
    return static_cast<long>(osaltest::SocketDrops(fd));
}

// Triggers an event with a fresh uuid and receives it on the listener (its
// uuid goes to *uuid); returns its length, or <= 0 after a failure. The
// kernel sends the event before the write returns: unless the socket's drop
// count rose meanwhile, it is queued, and must come. On a loaded machine
// other programs' events can fill the socket and have ours dropped: then,
// after a while of reading (which empties the socket), another is sent.
int TriggerAndReceive(char *buffer, int length, std::string *uuid)
{
    std::vector<std::string> uuids;
    for (int attempt = 0; attempt < 5; attempt++) {
        const long before = Drops(UeventGetFd());  // -1 where unknown: then taken as queued
        uuids.push_back(NewUuid());
        if (!Trigger(uuids.back())) {
            ADD_FAILURE() << "cannot trigger: " << std::strerror(errno);
            return -1;
        }
        // Where the drop count cannot be read, the event is taken for queued.
        const bool queued = before < 0 || Drops(UeventGetFd()) == before;
        size_t which = 0;
        const int n = NextOwnEventWithin(buffer, length, uuids, &which,
                                         queued ? kEventDeadline : std::chrono::milliseconds(2000));
        if (n > 0) {
            *uuid = uuids[which];
        }
        if (n != -2) {
            return n;
        }
        if (queued) {
            ADD_FAILURE() << "an event queued on the socket did not come within the deadline";
            return -2;
        }
    }
    ADD_FAILURE() << "the socket dropped something while each of " << uuids.size() << " events was sent";
    return -2;
}

// Throws away what the listener's socket holds from earlier tests.
void Drain()
{
    char buf[8192];
    while (recv(UeventGetFd(), buf, sizeof(buf), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
    }
}

// A device with no network namespace: the kernel sends its events to the
// uevent sockets of every network namespace that the initial user namespace
// owns, and to no other.
constexpr const char *kUntaggedUevent = "/sys/devices/virtual/mem/full/uevent";

// Writes all of `text` to the file at `path`; false (errno set) otherwise.
bool WriteFile(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = write(fd, text.data(), text.size());
    const int err = n < 0 ? errno : EIO;
    close(fd);
    errno = err;
    return n == static_cast<ssize_t>(text.size());
}

// CMSG_NXTHDR, without musl's comparison of a size_t with a pointer
// difference (-Wsign-compare).
cmsghdr *NextControlMessage(msghdr *msg, cmsghdr *c)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    return CMSG_NXTHDR(msg, c);
#pragma GCC diagnostic pop
}

sockaddr_nl LocalAddress(int fd)
{
    sockaddr_nl addr{};
    socklen_t length = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        addr.nl_family = 0;
    }
    return addr;
}

int IntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof(value);
    return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

size_t OpenDescriptors()
{
    size_t n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            n++;
        }
        closedir(dir);
    }
    return n;
}

// What handlers were called with, in call order, from any thread.
class CallLog {
public:
    struct Call {
        int handler;
        void *userData;
        const char *msg;
        int length;
        std::string bytes;  // the first `length` bytes of msg
        std::thread::id thread;
    };

    void Record(int handler, void *userData, const char *msg, int length)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back({handler, userData, msg, length,
                          std::string(msg, length > 0 ? static_cast<size_t>(length) : 0u),
                          std::this_thread::get_id()});
    }

    // The calls for the message carrying `uuid`.
    std::vector<Call> For(const std::string &uuid) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<Call> calls;
        for (const Call &c : mCalls) {
            if (Contains(c.bytes.data(), c.bytes.size(), UuidField(uuid))) {
                calls.push_back(c);
            }
        }
        return calls;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;  // guarded by mMutex
};

CallLog *gCalls = nullptr;  // set by the test that registers the recording handlers

void H1(void *userData, const char *msg, int length)
{
    gCalls->Record(1, userData, msg, length);
}
void H2(void *userData, const char *msg, int length)
{
    gCalls->Record(2, userData, msg, length);
}
void H3(void *userData, const char *msg, int length)
{
    gCalls->Record(3, userData, msg, length);
}

// Points the recording handlers at a fresh log and withdraws whatever the
// test left registered.
class HandlerTest : public testing::Test {
protected:
    void SetUp() override { gCalls = &mCalls; }
    void TearDown() override
    {
        for (UeventNativeHandler h : {H1, H2, H3}) {
            while (UeventRemoveNativeHandler(h) == 0) {
            }
        }
        gCalls = nullptr;
    }

    // Triggers one event and receives it; false on any failure.
    static bool RoundTrip(std::string *uuid)
    {
        char buf[4096];
        return TriggerAndReceive(buf, sizeof(buf), uuid) > 0;
    }

    CallLog mCalls;
    Watchdog mWatchdog;
};

std::vector<std::pair<int, void *>> Who(const std::vector<CallLog::Call> &calls)
{
    std::vector<std::pair<int, void *>> who;
    for (const CallLog::Call &c : calls) {
        who.emplace_back(c.handler, c.userData);
    }
    return who;
}

// Checks, from a static destructor that runs after the listener's, the lines
// the listener logged at exit; a wrong result ends the child with code 3.
class ExitCheck {
public:
    explicit ExitCheck(size_t closeLines) : mWant(closeLines) {}
    void SetFd(int fd) { mFd = fd; }
    // The one capture of the child: it must live until the check.
    LogCapture &Log() { return mLog; }
    ~ExitCheck()
    {
        size_t lines = 0;
        bool wellFormed = true;
        for (const osaltest::LogLine &line : mLog.Lines()) {
            if (line.text == "close socket!") {
                lines++;
                wellFormed = wellFormed && line.level == kLogError && !line.tag.has_value();
            }
        }
        const bool closed = mFd < 0 || (fcntl(mFd, F_GETFD) == -1 && errno == EBADF);
        if (lines != mWant || !wellFormed || !closed) {
            std::fprintf(stderr, "at exit: %zu \"close socket!\" lines (want %zu), %s, descriptor %d %s\n",
                         lines, mWant, wellFormed ? "error level, no tag" : "WRONG level or tag", mFd,
                         closed ? "closed" : "still open");
            _exit(3);
        }
    }
    ExitCheck(const ExitCheck &) = delete;
    ExitCheck &operator=(const ExitCheck &) = delete;

private:
    LogCapture mLog;
    size_t mWant;
    int mFd = -1;
};

// IN_CHILD({ ... }): the body runs in a fresh process that must exit with 0.
#define IN_CHILD(...) OSAL_EXPECT_IN_CHILD(__VA_ARGS__)

// Directives cannot stand inside IN_CHILD's argument: the build kind as a value.
#ifdef OSAL_TEST_UBSAN
constexpr bool kUnderUbsan = true;
#else
constexpr bool kUnderUbsan = false;
#endif
#ifdef SYS_poll
constexpr long kPollCall = SYS_poll;
#else
constexpr long kPollCall = -1;  // 64-bit Arm has ppoll only
#endif

// ---------------------------------------------------------------------------
// Pure helpers

TEST(UeventInternalTest, PortIdKeepsTheLow16BitsOfTheThreadInTheUpperHalf)
{
    struct Case {
        uint32_t pid;
        uint64_t thread;
        uint32_t want;
    };
    const Case cases[] = {
        {0x1234, 0x7f3a12345678ull, 0x56781234},
        {0x1234, 0x0, 0x1234},
        {0x12345, 0x1ull, 0x12345},         // bit 16 of the pid already set: the values merge
        {0x0badbeef, 0xffff0000ull, 0x0badbeef},  // the thread's bits above 16 are lost
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "pid " << c.pid << " thread " << c.thread);
        EXPECT_EQ(osal::internal::UeventPortId(c.pid, c.thread), c.want);
    }
}

TEST(UeventInternalTest, OnlyPortIdZeroWithTheKernelsCredentialsCountsAsTheKernel)
{
    constexpr uid_t kNone = static_cast<uid_t>(-1);
    struct Case {
        const char *name;
        uint32_t portId;
        uint16_t family;
        bool withCredentials;
        int credType;
        pid_t pid;
        uid_t uid;
        uid_t kernelUid;  // what the kernel's messages read as here
        bool pktinfoFirst;  // another control message before the credentials
        int msgFlags;
        socklen_t nameLength;
        bool want;
    };
    const socklen_t full = sizeof(sockaddr_nl);
    const Case cases[] = {
        {"kernel", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 0, kNone, false, 0, full, true},
        {"kernel, after another control message", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 0, kNone, true, 0, full,
         true},
        {"kernel, uid of an unmapped root", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 65534, 65534, false, 0, full,
         true},
        {"kernel, uid of the namespace owner's root", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 12345, 12345, true, 0,
         full, true},
        {"uid 65534, not the kernel's here", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 65534, 12345, false, 0, full,
         false},
        {"uid 65534, the kernel's unknown", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 65534, kNone, false, 0, full,
         false},
        {"pid of a process", 0, AF_NETLINK, true, SCM_CREDENTIALS, 4242, 0, kNone, false, 0, full, false},
        {"userspace port", 4242, AF_NETLINK, true, SCM_CREDENTIALS, 0, 0, kNone, false, 0, full, false},
        {"userspace port with the kernel's uid here", 4242, AF_NETLINK, true, SCM_CREDENTIALS, 0, 65534, 65534, false,
         0, full, false},
        {"uid 1000", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 1000, kNone, false, 0, full, false},
        {"no credentials", 0, AF_NETLINK, false, SCM_CREDENTIALS, 0, 0, kNone, false, 0, full, false},
        {"no credentials, another control message", 0, AF_NETLINK, false, SCM_CREDENTIALS, 0, 0, kNone, true, 0, full,
         false},
        {"other control message", 0, AF_NETLINK, true, SCM_RIGHTS, 0, 0, kNone, false, 0, full, false},
        {"control data cut", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 0, kNone, true, MSG_CTRUNC, full, false},
        {"short address", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 0, kNone, false, 0, 4, false},
        {"other family", 0, AF_UNIX, true, SCM_CREDENTIALS, 0, 0, kNone, false, 0, full, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_nl sender{};
        sender.nl_family = c.family;
        sender.nl_pid = c.portId;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(nl_pktinfo)) + CMSG_SPACE(sizeof(ucred))] = {};
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = c.nameLength;
        msg.msg_flags = c.msgFlags;
        msg.msg_control = control;
        msg.msg_controllen = (c.pktinfoFirst ? CMSG_SPACE(sizeof(nl_pktinfo)) : 0) +
                             (c.withCredentials ? CMSG_SPACE(sizeof(ucred)) : 0);
        if (msg.msg_controllen == 0) {
            msg.msg_control = nullptr;
        }
        cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        if (c.pktinfoFirst) {
            cm->cmsg_level = SOL_NETLINK;
            cm->cmsg_type = NETLINK_PKTINFO;
            cm->cmsg_len = CMSG_LEN(sizeof(nl_pktinfo));
            const nl_pktinfo info{1};
            std::memcpy(CMSG_DATA(cm), &info, sizeof(info));
            cm = NextControlMessage(&msg, cm);
        }
        if (c.withCredentials) {
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = c.credType;
            cm->cmsg_len = CMSG_LEN(sizeof(ucred));
            const ucred cred{c.pid, c.uid, 0};
            std::memcpy(CMSG_DATA(cm), &cred, sizeof(cred));
        }
        int asked = 0;
        EXPECT_EQ(osal::internal::IsKernelSender(msg,
                                                 [&] {
                                                     asked++;
                                                     return c.kernelUid;
                                                 }),
                  c.want);
        EXPECT_LE(asked, c.uid != 0 ? 1 : 0) << "the kernel's uid is asked for only when the uid is not 0";
    }
}

// The uid a file reads as through a descriptor: its owner as this process
// sees it now; none without a descriptor.
TEST(UeventInternalTest, NetOwnerUidReadsTheOwnerOfTheDescriptorsFile)
{
    EXPECT_EQ(osal::internal::NetOwnerUid(-1), static_cast<uid_t>(-1));
    char path[] = "/tmp/osal-uevent-owner-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        FAIL() << path << ": " << std::strerror(errno);
    }
    EXPECT_EQ(osal::internal::NetOwnerUid(fd), geteuid());
    if (geteuid() == 0) {
        EXPECT_EQ(fchown(fd, 12345, 12345), 0) << std::strerror(errno);
        EXPECT_EQ(osal::internal::NetOwnerUid(fd), 12345u);
    }
    close(fd);
    unlink(path);
}

// ---------------------------------------------------------------------------
// Building the listener (each in a fresh process)

TEST(UeventListenerTest, FirstUseOpensABoundKernelSocketOnce)
{
    IN_CHILD({
        LogCapture log;
        const uint32_t wantPort = osal::internal::UeventPortId(static_cast<uint32_t>(getpid()),
                                                                static_cast<uint64_t>(pthread_self()));
        ASSERT_TRUE(UeventInit());
        const int fd = UeventGetFd();
        EXPECT_GT(fd, 0);
        EXPECT_EQ(UeventGetFd(), fd);
        EXPECT_TRUE(UeventInit());
        EXPECT_TRUE(OnlyLine(log, "socketInit success !", kLogInfo));

        EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_DOMAIN), AF_NETLINK);
        EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
        EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PROTOCOL), NETLINK_KOBJECT_UEVENT);
        EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PASSCRED), 1);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the socket carries no close-on-exec flag";
        if (geteuid() == 0) {  // forcing a size needs CAP_NET_ADMIN; the kernel doubles it
            EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_RCVBUF), 2 * 65536);
            EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_SNDBUF), 2 * 65536);
        }
        const sockaddr_nl addr = LocalAddress(fd);
        EXPECT_EQ(addr.nl_family, AF_NETLINK);
        EXPECT_EQ(addr.nl_pid, wantPort);
        EXPECT_EQ(addr.nl_groups, 1u) << "the kernel's uevent group alone";
    });
}

TEST(UeventListenerTest, ConcurrentFirstCallsShareOneListener)
{
    IN_CHILD({
        LogCapture log;
        constexpr int kThreads = 8;
        std::atomic<int> waiting{kThreads};
        std::vector<int> fds(kThreads, -2);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                fds[i] = UeventGetFd();
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        EXPECT_GT(fds[0], 0);
        for (int fd : fds) {
            EXPECT_EQ(fd, fds[0]);
        }
        EXPECT_EQ(log.Count("socketInit success !"), 1u);
        EXPECT_EQ(log.Lines().size(), 1u);
    });
}

TEST(UeventListenerTest, RejectedArgumentsLogOneLineAndBuildNoListener)
{
    IN_CHILD({
        struct Case {
            const char *name;
            int (*call)();
            const char *line;
        };
        static char buf[64];
        static int data = 0;
        const Case cases[] = {
            {"null buffer", [] { return UeventNextEvent(nullptr, sizeof(buf)); },
             "UeventNextEvent: buffer or bufferLength is null"},
            {"length 0", [] { return UeventNextEvent(buf, 0); }, "UeventNextEvent: buffer or bufferLength is null"},
            {"length -1", [] { return UeventNextEvent(buf, -1); }, "UeventNextEvent: buffer or bufferLength is null"},
            {"null handler", [] { return UeventAddNativeHandler(nullptr, nullptr); },
             "UeventAddNativeHandler: handler is null"},
            {"null handler with user data", [] { return UeventAddNativeHandler(nullptr, &data); },
             "UeventAddNativeHandler: handler is null"},
        };
        LogCapture log;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            log.Clear();
            EXPECT_EQ(c.call(), -1);
            EXPECT_TRUE(OnlyLine(log, c.line, kLogError));
        }
        log.Clear();
        EXPECT_EQ(UeventRemoveNativeHandler(nullptr), -1) << "a null handler was registered";
        EXPECT_TRUE(log.Lines().empty());
        // Only now is the listener built.
        EXPECT_TRUE(UeventInit());
        EXPECT_EQ(log.Count("socketInit success !"), 1u);
        // A registered null handler would be called with the next message.
        if (osaltest::KernelEventsUnavailable().empty()) {
            Watchdog watchdog;
            std::string uuid;
            char event[4096];
            EXPECT_GT(TriggerAndReceive(event, sizeof(event), &uuid), 0);
        }
    });
}

TEST(UeventListenerTest, SocketCreationFailureIsFinalAndWaitsFailAtOnce)
{
    IN_CHILD({
        static ExitCheck atExit(0);  // no socket: nothing closed, nothing logged
        Watchdog watchdog;
        LogCapture &log = atExit.Log();
        bool ok = true;
        if (!kUnderUbsan) {
            const int lowest = fcntl(2, F_DUPFD, 0);
            ASSERT_GE(lowest, 0);
            close(lowest);
            rlimit old{};
            ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
            rlimit low = old;
            low.rlim_cur = static_cast<rlim_t>(lowest);  // no descriptor left to hand out
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
            ok = UeventInit();
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        } else {
            // UBSan checks the listener's vptr on its first member access with a
            // pipe of its own, which a full descriptor table refuses (a false
            // report). Under UBSan the kernel refuses the netlink socket alone.
            ASSERT_TRUE(osaltest::FailSyscall(SYS_socket, EMFILE, 0, AF_NETLINK)) << std::strerror(errno);
            ok = UeventInit();
        }

        EXPECT_FALSE(ok);
        EXPECT_TRUE(OnlyLine(log, "Init: create socket fail", kLogError));

        // Descriptors are available again, but the listener is not rebuilt
        // (a retry would log its own line).
        log.Clear();
        EXPECT_FALSE(UeventInit());
        EXPECT_EQ(UeventGetFd(), -1);
        char buf[64];
        EXPECT_EQ(UeventNextEvent(buf, sizeof(buf)), 0);
        EXPECT_TRUE(OnlyLine(log, "fail to select", kLogError));
    });
}

TEST(UeventListenerTest, BindFailureClosesTheSocketAndLogsTheError)
{
    OSAL_REQUIRE_SYSCALL_FAULTS();
    struct Case {
        int err;
        const char *name;
    };
    // EADDRINUSE is retried once with a kernel-assigned port id; here the
    // retry fails as well.
    const Case cases[] = {{EADDRINUSE, "EADDRINUSE"}, {EACCES, "EACCES"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IN_CHILD({
            static ExitCheck atExit(0);
            LogCapture &log = atExit.Log();
            const size_t before = OpenDescriptors();
            ASSERT_TRUE(osaltest::FailSyscall(SYS_bind, c.err)) << std::strerror(errno);
            EXPECT_FALSE(UeventInit());
            EXPECT_EQ(UeventGetFd(), -1);
            EXPECT_EQ(OpenDescriptors(), before) << "the unbound socket was not closed";
            // The C library's own text: musl's differ from glibc's.
            EXPECT_TRUE(OnlyLine(log, std::string("Init: get socket fd fail, detail error is ") + std::strerror(c.err),
                                 kLogError));
        });
    }
}

TEST(UeventListenerTest, PortIdTakenByAnotherSocketFallsBackToAKernelAssignedOne)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    IN_CHILD({
        Watchdog watchdog;
        const uint32_t port = osal::internal::UeventPortId(static_cast<uint32_t>(getpid()),
                                                            static_cast<uint64_t>(pthread_self()));
        int other = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        ASSERT_GE(other, 0);
        sockaddr_nl taken{};
        taken.nl_family = AF_NETLINK;
        taken.nl_pid = port;
        ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&taken), sizeof(taken)), 0) << std::strerror(errno);

        LogCapture log;
        ASSERT_TRUE(UeventInit());
        EXPECT_EQ(log.Texts(), std::vector<std::string>{"socketInit success !"});
        const sockaddr_nl addr = LocalAddress(UeventGetFd());
        EXPECT_NE(addr.nl_pid, port);
        EXPECT_NE(addr.nl_pid, 0u);
        EXPECT_EQ(addr.nl_groups, 1u);

        std::string uuid;
        char buf[4096];
        EXPECT_GT(TriggerAndReceive(buf, sizeof(buf), &uuid), 0);
        close(other);
    });
}

TEST(UeventListenerTest, DescriptorBeyondTheSelectLimitStillReceives)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1100) {
        GTEST_SKIP() << "the hard descriptor limit " << limit.rlim_max << " is below 1100";
    }
    IN_CHILD({
        Watchdog watchdog;
        rlimit raised{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
        raised.rlim_cur = 1100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
        std::vector<int> fillers;
        for (;;) {
            const int fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            fillers.push_back(fd);
            if (fd >= 1023) {
                break;
            }
        }
        const bool ok = UeventInit();
        for (int fd : fillers) {
            close(fd);
        }
        ASSERT_TRUE(ok);
        EXPECT_GE(UeventGetFd(), 1024);

        KernelWitness witness;
        std::string uuid;
        char buf[4096];
        const int n = TriggerAndReceive(buf, sizeof(buf), &uuid);
        ASSERT_GT(n, 0);
        EXPECT_TRUE(SameBytes(std::string(buf, n), witness.Next(uuid)));
    });
}

TEST(UeventListenerTest, DescriptorZeroIsASocketButNotASuccessfulInit)
{
    IN_CHILD({
        static ExitCheck atExit(1);  // the socket on descriptor 0 is still closed at exit
        close(0);
        EXPECT_FALSE(UeventInit());
        EXPECT_EQ(UeventGetFd(), 0);
        atExit.SetFd(0);
    });
}

TEST(UeventListenerTest, NormalExitClosesTheSocketWithOneLine)
{
    IN_CHILD({
        static ExitCheck atExit(1);
        ASSERT_TRUE(UeventInit());
        atExit.SetFd(UeventGetFd());
    });
}

TEST(UeventListenerTest, FailedWaitReturnsZeroWithoutCallingHandlers)
{
    OSAL_REQUIRE_SYSCALL_FAULTS();
    IN_CHILD({
        Watchdog watchdog;
        static int calls = 0;
        UeventNativeHandler count = [](void *, const char *, int) { calls++; };
        ASSERT_EQ(UeventAddNativeHandler(count, nullptr), 0);
        ASSERT_TRUE(UeventInit());
        LogCapture log;
        // Every receive finds nothing, whatever events of other programs
        // reach the socket meanwhile, and every wait is cut short, as by a
        // signal.
        ASSERT_TRUE(osaltest::FailSyscall(SYS_recvmsg, EAGAIN));
        if (kPollCall >= 0) {
            ASSERT_TRUE(osaltest::FailSyscall(kPollCall, EINTR));
        }
        ASSERT_TRUE(osaltest::FailSyscall(SYS_ppoll, EINTR));
        char buf[64];
        EXPECT_EQ(UeventNextEvent(buf, sizeof(buf)), 0);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{"fail to select"});
        EXPECT_EQ(calls, 0);
    });
}

TEST(UeventListenerTest, OverflowedSocketKeepsReceivingSilently)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    IN_CHILD({
        Watchdog watchdog;
        ASSERT_TRUE(UeventInit());
        const int fd = UeventGetFd();
        int tiny = 1;  // the kernel's minimum: room for a couple of events
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0);
        // A twin with the same buffer shows that the burst really overflows.
        int twin = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        ASSERT_GE(twin, 0);
        ASSERT_EQ(setsockopt(twin, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0);
        sockaddr_nl group{};
        group.nl_family = AF_NETLINK;
        group.nl_groups = 1;
        ASSERT_EQ(bind(twin, reinterpret_cast<sockaddr *>(&group), sizeof(group)), 0);

        LogCapture log;
        const std::string burst = NewUuid();
        constexpr int kBurst = 20;  // overflows this socket, not the others on the machine
        for (int i = 0; i < kBurst; i++) {
            ASSERT_TRUE(Trigger(burst, "SEQ=" + std::to_string(i)));
        }
        char buf[4096];
        ASSERT_EQ(recv(twin, buf, sizeof(buf), MSG_DONTWAIT), -1);
        ASSERT_EQ(errno, ENOBUFS);
        close(twin);

        // The kernel sent (or dropped) the whole burst before the writes
        // returned: what the socket holds now is all of it that is left.
        // Events of other programs may have taken the room, and may keep
        // coming: read until nothing is queued, not until they stop.
        int received = 0;
        int own = 0;
        for (int n = 0; (n = NextEventWithin(buf, sizeof(buf), std::chrono::milliseconds(0))) != -2;) {
            ASSERT_GT(n, 0);
            received++;
            own += Contains(buf, n, UuidField(burst)) ? 1 : 0;
        }
        EXPECT_GE(received, 1);
        EXPECT_LT(own, kBurst);
        int normal = 65536;  // room again, so that no event of another program crowds it out
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &normal, sizeof(normal)), 0);
        std::string after;
        EXPECT_GT(TriggerAndReceive(buf, sizeof(buf), &after), 0) << "the listener receives again after the overflow";
        EXPECT_TRUE(log.Lines().empty()) << "first line: " << log.Texts()[0];
    });
}

// Receives with UeventNextEvent while a message is queued (never consuming an
// overflow report itself); returns how many carried SYNTH_UUID=<uuid>.
int ReceiveQueued(int fd, const std::string &uuid)
{
    int own = 0;
    char buf[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLIN) == 0) {
            return own;
        }
        const int n = UeventNextEvent(buf, sizeof(buf));
        if (n <= 0) {
            ADD_FAILURE() << "UeventNextEvent gave " << n;
            return own;
        }
        own += Contains(buf, static_cast<size_t>(n), UuidField(uuid)) ? 1 : 0;
    }
}

// A burst of 3,000 events overflows the listener's 64 KiB. Read only after
// it, the socket drops one run of datagrams (it stays closed to new ones until
// it has been read empty): one report, and every event that did not come is
// in the socket's drop count. Read during it, each run of drops is reported
// once it is read: the count rises with the drops, never beyond them.
TEST(UeventListenerTest, OverflowCountFollowsTheSocketsDropsInABurst)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    OSAL_REQUIRE_DROP_COUNTS();
    IN_CHILD({
        Watchdog watchdog(std::chrono::seconds(120), "the burst");
        constexpr int kBurst = 3000;
        ASSERT_TRUE(UeventInit());
        const int fd = UeventGetFd();
        Drain();

        {
            SCOPED_TRACE("read after the burst");
            const long drops = Drops(fd);
            const uint64_t count = UeventGetOverflowCount();
            const std::string uuid = NewUuid();
            for (int i = 0; i < kBurst; i++) {
                ASSERT_TRUE(Trigger(uuid, "SEQ=" + std::to_string(i)));
            }
            const int received = ReceiveQueued(fd, uuid);
            const long dropped = Drops(fd) - drops;
            EXPECT_GT(dropped, 0) << "64 KiB held all " << kBurst << " events";
            EXPECT_GE(received + dropped, kBurst) << "an event was neither received nor dropped";
            EXPECT_EQ(UeventGetOverflowCount() - count, 1u) << dropped << " drops in one run";
        }
        {
            // With room for a couple of events only, a reader that keeps
            // pace still meets many runs of drops.
            SCOPED_TRACE("read during the burst, on the smallest buffer");
            int tiny = 1;
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0) << std::strerror(errno);
            const long drops = Drops(fd);
            const uint64_t count = UeventGetOverflowCount();
            const std::string uuid = NewUuid();
            const std::string end = NewUuid();
            std::atomic<int> received{0};
            osaltest::Event done;
            std::thread reader([&] {
                char buf[4096];
                for (;;) {
                    const int n = UeventNextEvent(buf, sizeof(buf));
                    if (n <= 0) {
                        ADD_FAILURE() << "UeventNextEvent gave " << n;
                        break;
                    }
                    if (Contains(buf, static_cast<size_t>(n), UuidField(end))) {
                        break;
                    }
                    received += Contains(buf, static_cast<size_t>(n), UuidField(uuid)) ? 1 : 0;
                }
                done.Set();
            });
            // No ASSERT while the reader runs: it must be joined. (Should the
            // kernel refuse the end mark for good, the watchdog ends the child.)
            for (int i = 0; i < kBurst; i++) {
                EXPECT_TRUE(Trigger(uuid, "SEQ=" + std::to_string(i)));
            }
            // The end mark may be dropped as well: sent until it came.
            do {
                EXPECT_TRUE(Trigger(end));
            } while (!done.Wait(std::chrono::milliseconds(500)));
            reader.join();
            (void)ReceiveQueued(fd, uuid);  // what came after the end mark, reports included
            const long dropped = Drops(fd) - drops;
            const uint64_t reports = UeventGetOverflowCount() - count;
            EXPECT_GE(received.load() + dropped, kBurst) << "an event was neither received nor dropped";
            EXPECT_EQ(reports > 0, dropped > 0) << reports << " reports, " << dropped << " drops";
            EXPECT_LE(static_cast<long>(reports), dropped);
        }
    });
}

// Waits until UeventGetOverflowCount() reaches `want`; false when it did not
// within the deadline for an event. (Nothing signals the count: it is read.)
bool OverflowCountReaches(uint64_t want)
{
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    while (UeventGetOverflowCount() < want) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The socket holds only a datagram of another sender when the kernel's event
// finds it full: the overflow report is all that is left of that event. The
// call that takes it counts it at once, while it goes on waiting for a kernel
// message that has not been sent yet.
TEST(UeventListenerTest, OverflowTakenWithNoEventAfterItIsCountedAtOnce)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    OSAL_REQUIRE_DROP_COUNTS();
    IN_CHILD({
        Watchdog watchdog;
        EXPECT_EQ(UeventGetOverflowCount(), 0u) << "readable before the listener is built";
        ASSERT_TRUE(UeventInit());
        LogCapture log;
        const int fd = UeventGetFd();
        int tiny = 1;  // the kernel's minimum, less than the forged datagram below
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0);
        Drain();
        const int forger = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        ASSERT_GE(forger, 0) << std::strerror(errno);
        const std::string forged = ForgedEvent(NewUuid(), 3000);
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = LocalAddress(fd).nl_pid;
        ASSERT_EQ(sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(forged.size()))
            << std::strerror(errno);
        close(forger);
        const long dropsBefore = Drops(fd);
        ASSERT_TRUE(Trigger(NewUuid()));
        ASSERT_GT(Drops(fd), dropsBefore) << "the kernel's event was queued: the socket did not overflow";
        const uint64_t before = UeventGetOverflowCount();

        std::atomic<int> got{-2};
        std::thread receiver([&] {
            char buf[4096];
            got = UeventNextEvent(buf, sizeof(buf));
        });
        EXPECT_TRUE(OverflowCountReaches(before + 1)) << "the report the call took was not counted";
        // Room again, and a kernel message to end the call with.
        int normal = 65536;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &normal, sizeof(normal)), 0);
        ASSERT_TRUE(Trigger(NewUuid()));
        receiver.join();
        EXPECT_GT(got.load(), 0);
        EXPECT_EQ(UeventGetOverflowCount(), before + 1) << "one overflow, one report";
        EXPECT_TRUE(log.Lines().empty()) << "first line: " << log.Texts()[0];
    });
}

// A device manager re-broadcasts each kernel event on group 2 (root only).
// That datagram must not make the listener's descriptor readable: a caller's
// loop that polls it and then calls UeventNextEvent would wait there for the
// next kernel event, on a quiet device for ever. The child has a network
// namespace of its own, which only untagged events reach: nothing else ends
// such a wait but its deadline.
TEST(UeventListenerTest, ADatagramToAnotherGroupLeavesTheDescriptorQuiet)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    if (access(kUntaggedUevent, W_OK) != 0) {
        GTEST_SKIP() << "cannot write " << kUntaggedUevent << ": " << std::strerror(errno);
    }
    IN_CHILD({
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(UeventInit());
        const int fd = UeventGetFd();
        const int groupTwo = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        ASSERT_GE(groupTwo, 0) << std::strerror(errno);
        sockaddr_nl two{};
        two.nl_family = AF_NETLINK;
        two.nl_groups = 2;
        ASSERT_EQ(bind(groupTwo, reinterpret_cast<sockaddr *>(&two), sizeof(two)), 0) << std::strerror(errno);
        const int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        ASSERT_GE(sender, 0) << std::strerror(errno);

        const std::string first = NewUuid();
        const std::string second = NewUuid();
        ASSERT_TRUE(WriteFile(kUntaggedUevent, "change " + first)) << std::strerror(errno);
        const std::string rebroadcast = ForgedEvent(first, 200);
        ASSERT_EQ(sendto(sender, rebroadcast.data(), rebroadcast.size(), 0, reinterpret_cast<sockaddr *>(&two),
                         sizeof(two)),
                  static_cast<ssize_t>(rebroadcast.size()))
            << std::strerror(errno);
        char buf[8192];
        // Queued before sendto returned: the re-broadcast really went out.
        ASSERT_EQ(recv(groupTwo, buf, sizeof(buf), MSG_DONTWAIT), static_cast<ssize_t>(rebroadcast.size()));
        ASSERT_GT(NextOwnEvent(buf, sizeof(buf), first), 0);

        // The caller's loop: whenever poll finds the descriptor readable, the
        // call returns a kernel message that was already sent.
        {
            Watchdog watchdog(kEventDeadline, "UeventNextEvent after the descriptor polled readable");
            for (;;) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLIN) == 0) {
                    break;
                }
                sockaddr_nl from{};
                socklen_t fromLength = sizeof(from);
                EXPECT_EQ(recvfrom(fd, buf, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                                   &fromLength) >= 0 ? from.nl_pid : 0, 0u)
                    << "a datagram of a user-space sender made the descriptor readable";
                const int n = UeventNextEvent(buf, sizeof(buf));
                ASSERT_GT(n, 0);
                EXPECT_TRUE(LooksLikeKernelEvent(buf, static_cast<size_t>(n)));
            }
        }
        ASSERT_TRUE(WriteFile(kUntaggedUevent, "change " + second)) << std::strerror(errno);
        Watchdog watchdog;
        EXPECT_GT(NextOwnEvent(buf, sizeof(buf), second), 0);
        close(sender);
        close(groupTwo);
    });
}

// Options a caller may turn on for its own use of the descriptor make the
// kernel add control messages beside the credentials; each of them, and all
// at once, still lets every kernel event through.
TEST(UeventListenerTest, OptionsThatAddControlDataKeepKernelEventsComing)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    IN_CHILD({
        Watchdog watchdog(std::chrono::seconds(60), "receiving with extra control data");
        struct Option {
            const char *name;
            int level;
            int option;
        };
        const Option options[] = {
            {"NETLINK_PKTINFO", SOL_NETLINK, NETLINK_PKTINFO},
            {"NETLINK_LISTEN_ALL_NSID", SOL_NETLINK, NETLINK_LISTEN_ALL_NSID},
            {"SO_PASSSEC", SOL_SOCKET, SO_PASSSEC},
            {"SO_TIMESTAMP", SOL_SOCKET, SO_TIMESTAMP},
        };
        ASSERT_TRUE(UeventInit());
        const int fd = UeventGetFd();
        KernelWitness witness;
        ASSERT_TRUE(witness.Valid());
        for (const Option &o : options) {  // each stays on: the last round has them all
            SCOPED_TRACE(o.name);
            int on = 1;
            ASSERT_EQ(setsockopt(fd, o.level, o.option, &on, sizeof(on)), 0) << std::strerror(errno);
            std::string uuid;
            std::vector<char> buf(4096, kGuard);
            const int n = TriggerAndReceive(buf.data(), static_cast<int>(buf.size()), &uuid);
            ASSERT_GT(n, 0);
            EXPECT_TRUE(SameBytes(std::string(buf.data(), static_cast<size_t>(n)), witness.Next(uuid)));
        }
    });
}

// A listener descriptor that the caller closed (against the contract) fails
// each wait at once, with its one line, instead of spinning on it.
TEST(UeventListenerTest, ClosedDescriptorFailsEachWaitOnceWithOneLine)
{
    IN_CHILD({
        Watchdog watchdog(std::chrono::seconds(20), "UeventNextEvent on a closed descriptor");
        static int calls = 0;
        ASSERT_EQ(UeventAddNativeHandler([](void *, const char *, int) { calls++; }, nullptr), 0);
        ASSERT_TRUE(UeventInit());
        LogCapture log;  // before the close: nothing may take the descriptor's number again
        ASSERT_EQ(close(UeventGetFd()), 0);
        char buf[64];
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(testing::Message() << "call " << round + 1);
            log.Clear();
            EXPECT_EQ(UeventNextEvent(buf, sizeof(buf)), 0);
            EXPECT_TRUE(OnlyLine(log, "fail to select", kLogError));
        }
        EXPECT_EQ(calls, 0);
    });
}

// ---------------------------------------------------------------------------
// Receiving (in this process's listener)

TEST(UeventReceiveTest, ShortMessageFillsOnlyItsOwnBytes)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    Watchdog watchdog;
    ASSERT_TRUE(UeventInit());
    Drain();
    KernelWitness witness;
    const std::string uuid = NewUuid();
    ASSERT_TRUE(Trigger(uuid, "K=V"));
    const std::string sent = witness.Next(uuid);
    ASSERT_FALSE(sent.empty());

    std::vector<char> buf(4096, kGuard);
    const int n = NextOwnEvent(buf.data(), static_cast<int>(buf.size()), uuid);
    ASSERT_EQ(n, static_cast<int>(sent.size()));
    EXPECT_TRUE(SameBytes(std::string(buf.data(), n), sent));
    EXPECT_TRUE(GuardIntact(buf, n)) << "no terminator, no other byte";
}

// The kernel's synthetic events reach a little beyond 2 KiB: its variables
// take up to 2 KiB after the "action@devpath" header. One that fills them
// nearly to that limit, with one long property or with many, arrives whole.
// (The length is worked out from a short event first: a write whose variables
// do not fit is refused, with a warning in the kernel's log.)
TEST(UeventReceiveTest, TheLongestKernelEventsArriveWhole)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    Watchdog watchdog;
    ASSERT_TRUE(UeventInit());
    Drain();
    KernelWitness witness;
    ASSERT_TRUE(witness.Valid());
    constexpr size_t kVariablesLimit = 2048;
    constexpr size_t kSlack = 4;  // should the SEQNUM of the event grow by a digit or so
    struct Case {
        const char *name;
        std::string (*args)(size_t extra);  // "KEY=VALUE ..." with `extra` more bytes of values
    };
    const Case cases[] = {
        {"one long property", [](size_t extra) { return "LONG=" + std::string(1 + extra, 'x'); }},
        {"many properties",
         [](size_t extra) {
             constexpr size_t kCount = 40;  // the kernel takes at most 64 variables in all
             std::string args;
             for (size_t i = 0; i < kCount; i++) {
                 const size_t length = 1 + extra / kCount + (i + 1 == kCount ? extra % kCount : 0);
                 args += (i == 0 ? "P" : " P") + std::to_string(100 + i) + "=" + std::string(length, 'v');
             }
             return args;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string probe = NewUuid();
        ASSERT_TRUE(Trigger(probe, c.args(0))) << std::strerror(errno);
        const std::string shortest = witness.Next(probe);
        const size_t header = shortest.find('\0') + 1;  // "change@/devices/virtual/net/lo" and its NUL
        ASSERT_GT(header, 1u);
        ASSERT_LT(shortest.size() + kSlack, header + kVariablesLimit);
        const size_t extra = header + kVariablesLimit - kSlack - shortest.size();

        const std::string uuid = NewUuid();
        ASSERT_TRUE(Trigger(uuid, c.args(extra))) << std::strerror(errno);
        const std::string sent = witness.Next(uuid);
        ASSERT_GT(sent.size(), 2048u) << "the kernel's longest event here is not longer than 2 KiB";

        std::vector<char> buf(8192, kGuard);
        const int n = NextOwnEvent(buf.data(), static_cast<int>(buf.size()), {probe, uuid});
        ASSERT_GT(n, 0);
        std::fill(buf.begin(), buf.end(), kGuard);
        ASSERT_EQ(NextOwnEvent(buf.data(), static_cast<int>(buf.size()), uuid), static_cast<int>(sent.size()));
        EXPECT_TRUE(SameBytes(std::string(buf.data(), sent.size()), sent));
        EXPECT_TRUE(GuardIntact(buf, sent.size()));
    }
}

TEST(UeventReceiveTest, LongMessageIsCutAndTheNextCallGetsTheNextMessage)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    Watchdog watchdog;
    ASSERT_TRUE(UeventInit());
    Drain();
    KernelWitness witness;
    const std::string first = NewUuid();
    const std::string second = NewUuid();
    ASSERT_TRUE(Trigger(first, "LONG=" + std::string(1500, 'x')));
    ASSERT_TRUE(Trigger(second, "LONG=" + std::string(1850, 'y')));
    const std::string sentFirst = witness.Next(first);
    const std::string sentSecond = witness.Next(second);
    ASSERT_GT(sentFirst.size(), 1500u);

    constexpr int kCut = 200;  // holds the header and SYNTH_UUID, not the long value
    std::vector<char> buf(4096, kGuard);
    size_t which = 99;
    ASSERT_EQ(NextOwnEvent(buf.data(), kCut, {first, second}, &which), kCut);
    EXPECT_EQ(which, 0u);
    EXPECT_TRUE(SameBytes(std::string(buf.data(), kCut), sentFirst.substr(0, kCut)));
    EXPECT_TRUE(GuardIntact(buf, kCut));

    // Any rest of the first message would fail here as no kernel event.
    const int n = NextOwnEvent(buf.data(), static_cast<int>(buf.size()), {first, second}, &which);
    EXPECT_EQ(which, 1u);
    EXPECT_TRUE(SameBytes(std::string(buf.data(), n > 0 ? n : 0), sentSecond));
}

// ---------------------------------------------------------------------------
// The receive loop on a test's own socket

// A socket of the kernel's uevent protocol bound to group 1, with credentials
// on every datagram, as the listener's; -1 on failure.
int OwnKernelSocket()
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    int passCred = 1;
    int size = 1 << 20;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passCred, sizeof(passCred)) != 0 ||
                    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 ||
                    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Whatever the sender's credentials say (root here too), a datagram that does
// not come from a kernel netlink socket is taken and dropped whole, one per
// call, and the buffer stays as it was; this needs no rights at all.
TEST(UeventReceiveLoopTest, DatagramsOfOtherSendersAreTakenOneByOneAndTouchNoBuffer)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0) << std::strerror(errno);
    int passCred = 1;
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &passCred, sizeof(passCred)), 0);
    int size = 1 << 20;
    (void)setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));  // room for the largest

    constexpr int kLength = 256;
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"a forged event shorter than the buffer", ForgedEvent(NewUuid(), 0).substr(0, 100)},
        {"exactly the buffer", std::string(kLength, 'e')},
        {"longer than the buffer", ForgedEvent(NewUuid(), 1000)},
        {"longer than the scratch", ForgedEvent(NewUuid(), osal::internal::kUeventScratchSize)},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(send(pair[1], c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()))
            << c.name << ": " << std::strerror(errno);
    }
    std::vector<char> buf(4096, kGuard);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(osal::internal::TakeKernelMessage(pair[0], buf.data(), kLength), 0);
        EXPECT_TRUE(GuardIntact(buf, 0));
    }
    errno = 0;
    EXPECT_EQ(osal::internal::TakeKernelMessage(pair[0], buf.data(), kLength), -1) << "one datagram per call";
    EXPECT_EQ(errno, EAGAIN);
    close(pair[0]);
    close(pair[1]);
}

// Forged datagrams to the socket's port and to the group, before, between and
// after two long kernel events: the loop returns the kernel messages alone,
// the first cut to a short buffer, the second (near the longest the kernel
// makes of a synthetic event) whole into one larger than the scratch, with
// nothing written behind either; the forged ones leave no trace.
TEST(UeventReceiveLoopTest, KernelMessagesComeWholeOrCutAndForgedOnesAroundThemAreDropped)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    Watchdog watchdog;
    const int fd = OwnKernelSocket();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int forger = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(forger, 0) << std::strerror(errno);
    KernelWitness witness;
    ASSERT_TRUE(witness.Valid());

    const std::string first = NewUuid();
    const std::string second = NewUuid();
    const auto forge = [&](const std::string &uuid, bool toGroup) {
        const std::string text = ForgedEvent(uuid, 3000);
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        if (toGroup) {
            to.nl_groups = 1;
        } else {
            to.nl_pid = LocalAddress(fd).nl_pid;
        }
        return sendto(forger, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
               static_cast<ssize_t>(text.size());
    };
    ASSERT_TRUE(forge(first, false)) << std::strerror(errno);
    ASSERT_TRUE(Trigger(first, "LONG=" + std::string(1500, 'x')));
    ASSERT_TRUE(forge(second, true)) << std::strerror(errno);
    ASSERT_TRUE(Trigger(second, "LONG=" + std::string(1850, 'y')));
    ASSERT_TRUE(forge(second, false)) << std::strerror(errno);
    const std::string sentFirst = witness.Next(first);
    const std::string sentSecond = witness.Next(second);
    ASSERT_GT(sentFirst.size(), 1500u);
    ASSERT_GT(sentSecond.size(), 1850u);

    struct Step {
        const char *name;
        int length;  // the caller's buffer length
        std::string want;
    };
    const Step steps[] = {
        {"cut", 200, sentFirst.substr(0, 200)},  // holds the header and SYNTH_UUID
        {"whole, buffer beyond the scratch", static_cast<int>(2 * osal::internal::kUeventScratchSize),
         sentSecond},
    };
    int nothing = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        std::vector<char> buf(2 * osal::internal::kUeventScratchSize + 64, kGuard);
        int n = 0;
        for (;;) {  // past the events of other programs on the machine
            n = osal::internal::ReceiveKernelMessage(fd, buf.data(), step.length, [&] { nothing++; }, [] {});
            ASSERT_GT(n, 0);
            if (Contains(buf.data(), static_cast<size_t>(n), UuidField(first)) ||
                Contains(buf.data(), static_cast<size_t>(n), UuidField(second))) {
                break;
            }
            ASSERT_TRUE(LooksLikeKernelEvent(buf.data(), static_cast<size_t>(n)));
            std::fill(buf.begin(), buf.end(), kGuard);
        }
        EXPECT_TRUE(SameBytes(std::string(buf.data(), n), step.want));
        EXPECT_TRUE(GuardIntact(buf, static_cast<size_t>(n)));
    }
    // The last forged datagram is still queued, or was taken by the last call.
    std::vector<char> buf(64, kGuard);
    int r = 0;
    while ((r = osal::internal::TakeKernelMessage(fd, buf.data(), static_cast<int>(buf.size()))) >= 0) {
        EXPECT_TRUE(r == 0 || LooksLikeKernelEvent(buf.data(), static_cast<size_t>(r)));
        std::fill(buf.begin(), buf.end(), kGuard);
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(nothing, 0);
    close(forger);
    close(fd);
}

// ---------------------------------------------------------------------------
// Native handlers

TEST_F(HandlerTest, HandlersRunMostRecentFirstWithTheBytesReceived)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    ASSERT_TRUE(UeventInit());
    Drain();
    int a = 0;
    int b = 0;
    int c = 0;
    ASSERT_EQ(UeventAddNativeHandler(H1, &a), 0);
    ASSERT_EQ(UeventAddNativeHandler(H2, &b), 0);
    ASSERT_EQ(UeventAddNativeHandler(H3, &c), 0);

    // A long message first, then a short one into the same buffer: the
    // handlers of the second see its own length, not the buffer's.
    const std::string longer = NewUuid();
    const std::string shorter = NewUuid();
    ASSERT_TRUE(Trigger(longer, "LONG=" + std::string(1000, 'x')));
    ASSERT_TRUE(Trigger(shorter));
    std::vector<char> buf(4096);
    const int nLong = NextOwnEvent(buf.data(), static_cast<int>(buf.size()), longer);
    const int nShort = NextOwnEvent(buf.data(), static_cast<int>(buf.size()), shorter);
    ASSERT_GT(nLong, nShort + 1000);
    ASSERT_GT(nShort, 0);

    const std::vector<CallLog::Call> calls = mCalls.For(shorter);
    const std::vector<std::pair<int, void *>> want = {{3, &c}, {2, &b}, {1, &a}};
    EXPECT_EQ(Who(calls), want);
    for (const CallLog::Call &call : calls) {
        EXPECT_EQ(call.msg, buf.data());
        EXPECT_EQ(call.length, nShort);
        EXPECT_TRUE(SameBytes(call.bytes, std::string(buf.data(), nShort)));
        EXPECT_EQ(call.thread, std::this_thread::get_id());
    }
}

TEST_F(HandlerTest, EachRegistrationIsCalledAndRemovedMostRecentFirst)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    ASSERT_TRUE(UeventInit());
    int x = 0;
    int y = 0;
    ASSERT_EQ(UeventAddNativeHandler(H1, &x), 0);
    ASSERT_EQ(UeventAddNativeHandler(H1, &y), 0);

    struct Step {
        std::vector<std::pair<int, void *>> calls;  // for one event
        int removal;                                 // of H1, after the event
    };
    const Step steps[] = {
        {{{1, &y}, {1, &x}}, 0},
        {{{1, &x}}, 0},
        {{}, -1},
    };
    int i = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << i++);
        std::string uuid;
        ASSERT_TRUE(RoundTrip(&uuid));
        EXPECT_EQ(Who(mCalls.For(uuid)), step.calls);
        EXPECT_EQ(UeventRemoveNativeHandler(H1), step.removal);
    }
}

TEST_F(HandlerTest, RemovalTakesTheFirstMatchAndLeavesOthersAlone)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    ASSERT_TRUE(UeventInit());
    int a = 0;
    int b = 0;
    int c = 0;
    ASSERT_EQ(UeventAddNativeHandler(H1, &a), 0);
    ASSERT_EQ(UeventAddNativeHandler(H2, &b), 0);
    ASSERT_EQ(UeventAddNativeHandler(H1, &c), 0);
    EXPECT_EQ(UeventRemoveNativeHandler(H3), -1) << "never registered";
    EXPECT_EQ(UeventRemoveNativeHandler(H1), 0);  // the front one, with &c

    std::string uuid;
    ASSERT_TRUE(RoundTrip(&uuid));
    const std::vector<std::pair<int, void *>> want = {{2, &b}, {1, &a}};
    EXPECT_EQ(Who(mCalls.For(uuid)), want);
}

TEST_F(HandlerTest, RegistrationWhileMessagesAreDispatched)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    ASSERT_TRUE(UeventInit());
    ASSERT_EQ(UeventAddNativeHandler(H2, nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                failures += UeventAddNativeHandler(H1, nullptr) != 0;
                failures += UeventRemoveNativeHandler(H1) != 0;
                // Leaves the receiver its turn where threads run one at a
                // time (valgrind).
                std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < 5; i++) {
        std::string uuid;
        EXPECT_TRUE(RoundTrip(&uuid));
        const std::vector<CallLog::Call> calls = mCalls.For(uuid);
        EXPECT_FALSE(calls.empty());  // not ASSERT: the threads must be stopped below
        if (!calls.empty()) {
            EXPECT_EQ(calls.back().handler, 2) << "the oldest registration runs last";
        }
    }
    stop = true;
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(UeventRemoveNativeHandler(H1), -1) << "every registration was removed again";
}

TEST_F(HandlerTest, NoMemoryForTheEntryRegistersNothing)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    LogCapture log;
    int a = 0;
    osaltest::FailAllocationAt(1);
    const int r = UeventAddNativeHandler(H1, &a);
    const bool hit = osaltest::AllocationFaultHit();
    osaltest::FailAllocationAt(0);
    EXPECT_TRUE(hit);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(UeventRemoveNativeHandler(H1), -1) << "nothing was registered";
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(HandlerTest, SpoofedDatagramsAreDroppedAndTheKernelEventFollows)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    struct Case {
        const char *name;
        bool toGroup;  // else straight to the listener's port
    };
    const Case cases[] = {{"to the kernel's group", true}, {"to the listener's port", false}};
    ASSERT_TRUE(UeventInit());
    ASSERT_EQ(UeventAddNativeHandler(H1, nullptr), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drain();
        KernelWitness witness;
        const std::string uuid = NewUuid();
        // A forged event that names the same uuid, longer than the real one.
        const std::string forged = ForgedEvent(uuid, 3000);

        int spoofer = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        ASSERT_GE(spoofer, 0);
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        if (c.toGroup) {
            to.nl_groups = 1;
        } else {
            to.nl_pid = LocalAddress(UeventGetFd()).nl_pid;
        }
        const ssize_t sent =
            sendto(spoofer, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        const int sendErr = errno;
        close(spoofer);
        ASSERT_EQ(sent, static_cast<ssize_t>(forged.size())) << std::strerror(sendErr);
        ASSERT_TRUE(Trigger(uuid));
        const std::string real = witness.Next(uuid);
        ASSERT_FALSE(real.empty());

        std::vector<char> buf(8192, kGuard);
        const int n = NextOwnEvent(buf.data(), static_cast<int>(buf.size()), uuid);
        ASSERT_TRUE(SameBytes(std::string(buf.data(), n > 0 ? n : 0), real));
        EXPECT_TRUE(GuardIntact(buf, n)) << "the dropped datagram was written into the buffer";
        const std::vector<CallLog::Call> seen = mCalls.For(uuid);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(SameBytes(seen[0].bytes, real));
    }
}

// ---------------------------------------------------------------------------
// Namespaces: the kernel's events as a process in other namespaces sees them

// Why the namespace cases cannot run here, or "" when they can.
std::string NamespacesUnavailable()
{
    static const std::string reason = []() -> std::string {
        if (geteuid() != 0) {
            return "not root";
        }
        if (access(kUntaggedUevent, W_OK) != 0) {
            return std::string("cannot write ") + kUntaggedUevent + ": " + std::strerror(errno);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
                _exit(0);
            }
            // The kernel refuses a process of more than one thread: where a
            // child is never single-threaded (ThreadSanitizer and a
            // user-mode emulator run a thread of their own in it), the cases
            // cannot run.
            const int err = errno;
            size_t threads = 0;
            if (DIR *dir = opendir("/proc/self/task")) {
                for (dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
                    threads += entry->d_name[0] != '.' ? 1 : 0;
                }
                closedir(dir);
            }
            _exit(err == EINVAL && threads > 1 ? 255 : err);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return "cannot try a user namespace in a child process";
        }
        if (WEXITSTATUS(status) == 255) {
            return "a child process here runs more than one thread (a sanitizer's or an emulator's own), and "
                   "unshare(CLONE_NEWUSER) refuses that";
        }
        if (WEXITSTATUS(status) != 0) {
            return std::string("user namespaces are not allowed here: ") + std::strerror(WEXITSTATUS(status));
        }
        return "";
    }();
    return reason;
}

#define OSAL_REQUIRE_NAMESPACES()                                            \
    do {                                                                     \
        const std::string osalNamespacesWhy = NamespacesUnavailable();       \
        if (!osalNamespacesWhy.empty()) {                                    \
            GTEST_SKIP() << "namespace cases unavailable: " << osalNamespacesWhy; \
        }                                                                    \
    } while (0)

// A process forked while the caller is still in the initial namespaces, that
// does there, on request, what the caller may no longer do: make the kernel
// send an untagged event, or send a forged one to a netlink port. Each request
// returns once it is done, so what it sent is queued (or dropped) by then.
class InitialNamespaceHelper {
public:
    InitialNamespaceHelper()
    {
        int request[2];
        int reply[2];
        if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
            return;
        }
        mPid = fork();
        if (mPid == 0) {
            close(request[1]);
            close(reply[0]);
            Serve(request[0], reply[1]);
            _exit(0);
        }
        close(request[0]);
        close(reply[1]);
        mRequest = request[1];
        mReply = reply[0];
    }
    ~InitialNamespaceHelper()
    {
        if (mRequest >= 0) {
            close(mRequest);
            close(mReply);
        }
        if (mPid > 0) {
            waitpid(mPid, nullptr, 0);
        }
    }
    InitialNamespaceHelper(const InitialNamespaceHelper &) = delete;
    InitialNamespaceHelper &operator=(const InitialNamespaceHelper &) = delete;

    bool Valid() const { return mPid > 0 && mRequest >= 0; }
    // "change <uuid>" to the untagged device.
    bool Trigger(const std::string &uuid) { return Ask("T " + uuid); }
    // A forged event naming `uuid`, sent to netlink port `port`.
    bool Forge(uint32_t port, const std::string &uuid) { return Ask("F " + std::to_string(port) + " " + uuid); }

private:
    bool Ask(const std::string &what)
    {
        const std::string line = what + "\n";
        char answer = 0;
        return write(mRequest, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               read(mReply, &answer, 1) == 1 && answer == '1';
    }

    [[noreturn]] static void Serve(int request, int reply)
    {
        std::string line;
        char c = 0;
        while (read(request, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            bool ok = false;
            if (line.rfind("T ", 0) == 0) {
                ok = WriteFile(kUntaggedUevent, "change " + line.substr(2));
            } else if (line.rfind("F ", 0) == 0) {
                const size_t space = line.find(' ', 2);
                const std::string forged = ForgedEvent(line.substr(space + 1), 100);
                sockaddr_nl to{};
                to.nl_family = AF_NETLINK;
                to.nl_pid = static_cast<uint32_t>(std::stoul(line.substr(2, space - 2)));
                const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
                ok = fd >= 0 && sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to),
                                       sizeof(to)) == static_cast<ssize_t>(forged.size());
                if (fd >= 0) {
                    close(fd);
                }
            }
            (void)!write(reply, ok ? "1" : "0", 1);
            line.clear();
        }
        _exit(0);
    }

    pid_t mPid = -1;
    int mRequest = -1;
    int mReply = -1;
};

// A raw socket on the kernel's group with credentials: what the kernel
// delivers in this network namespace, as this process reads it.
class RawWitness {
public:
    RawWitness() : mFd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT))
    {
        int on = 1;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1;
        if (mFd >= 0 && (setsockopt(mFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
                         bind(mFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)) {
            close(mFd);
            mFd = -1;
        }
    }
    ~RawWitness()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    RawWitness(const RawWitness &) = delete;
    RawWitness &operator=(const RawWitness &) = delete;

    bool Valid() const { return mFd >= 0; }

    struct Seen {
        std::string bytes;  // "" when nothing of the uuid is queued
        ucred cred{};
    };
    // The queued message from port 0 that carries `uuid`; takes what is
    // queued without waiting.
    Seen Queued(const std::string &uuid)
    {
        Seen seen;
        std::vector<char> buf(65536);
        for (;;) {
            sockaddr_nl sender{};
            alignas(cmsghdr) char control[256];
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &sender;
            msg.msg_namelen = sizeof(sender);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            const ssize_t n = recvmsg(mFd, &msg, MSG_DONTWAIT);
            if (n < 0 && errno == ENOBUFS) {
                continue;
            }
            if (n < 0) {
                return seen;
            }
            if (sender.nl_pid != 0 || !Contains(buf.data(), static_cast<size_t>(n), UuidField(uuid))) {
                continue;
            }
            seen.bytes.assign(buf.data(), static_cast<size_t>(n));
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = NextControlMessage(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    std::memcpy(&seen.cred, CMSG_DATA(c), sizeof(seen.cred));
                }
            }
        }
    }

private:
    int mFd;
};

// What the listener hands over while its descriptor is readable: true when
// the message carrying `uuid` came, byte for byte `want`. Anything else it
// returns must be a kernel event (of another program).
bool ListenerDelivers(const std::string &uuid, const std::string &want)
{
    bool got = false;
    std::vector<char> buf(8192, kGuard);
    for (;;) {
        pollfd pfd{UeventGetFd(), POLLIN, 0};
        if (poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLIN) == 0) {
            return got;
        }
        const int n = UeventNextEvent(buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
            ADD_FAILURE() << "UeventNextEvent gave " << n;
            return got;
        }
        const std::string bytes(buf.data(), static_cast<size_t>(n));
        if (Contains(buf.data(), bytes.size(), UuidField(uuid))) {
            EXPECT_TRUE(SameBytes(bytes, want));
            got = true;
        } else {
            EXPECT_TRUE(LooksLikeKernelEvent(buf.data(), bytes.size())) << "a forged datagram came through";
        }
        std::fill(buf.begin(), buf.end(), kGuard);
    }
}

// Each case in a child of its own: namespaces made before the listener opens
// its socket or after, an untagged event sent by the kernel on a request to a
// helper in the initial namespaces, and a forged datagram sent to the
// listener's port just before it (from this process where it may send to that
// network namespace, else from the helper). The listener delivers the
// kernel's event exactly where the kernel delivers it to a raw socket of the
// test, and never the forged one.
TEST(UeventNamespaceTest, UntaggedEventsComeWhereverTheKernelSendsThem)
{
    OSAL_REQUIRE_NAMESPACES();
    struct Case {
        const char *name;
        int before;  // unshare flags before the listener is built
        int after;   // and after
        bool receives;
    };
    const Case cases[] = {
        {"initial namespaces", 0, 0, true},
        {"network namespace made before", CLONE_NEWNET, 0, true},
        {"user namespace without a map made before", CLONE_NEWUSER, 0, true},
        {"user and network namespace made before", CLONE_NEWUSER | CLONE_NEWNET, 0, false},
        {"network namespace made after", 0, CLONE_NEWNET, true},
        {"user namespace without a map made after", 0, CLONE_NEWUSER, true},
        {"user and network namespace made after", 0, CLONE_NEWUSER | CLONE_NEWNET, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IN_CHILD({
            InitialNamespaceHelper helper;
            ASSERT_TRUE(helper.Valid()) << std::strerror(errno);
            // unshare(CLONE_NEWUSER) refuses a process with more than one
            // thread: no watchdog yet.
            ASSERT_EQ(unshare(c.before), 0) << std::strerror(errno);
            ASSERT_TRUE(UeventInit());
            RawWitness witness;
            ASSERT_TRUE(witness.Valid()) << std::strerror(errno);
            const int forger = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
            ASSERT_GE(forger, 0) << std::strerror(errno);
            ASSERT_EQ(unshare(c.after), 0) << std::strerror(errno);
            Watchdog watchdog(std::chrono::seconds(20), "UeventNextEvent after the descriptor polled readable");

            const std::string uuid = NewUuid();
            if (c.receives) {
                const std::string forged = ForgedEvent(uuid, 100);
                sockaddr_nl to{};
                to.nl_family = AF_NETLINK;
                to.nl_pid = LocalAddress(UeventGetFd()).nl_pid;
                const bool sent = sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to),
                                         sizeof(to)) == static_cast<ssize_t>(forged.size());
                ASSERT_TRUE(sent || (errno == EPERM && helper.Forge(to.nl_pid, uuid))) << std::strerror(errno);
            }
            ASSERT_TRUE(helper.Trigger(uuid));
            const RawWitness::Seen seen = witness.Queued(uuid);
            ASSERT_EQ(!seen.bytes.empty(), c.receives) << "the kernel's own delivery is not as this case expects";
            EXPECT_EQ(ListenerDelivers(uuid, seen.bytes), c.receives)
                << "the kernel sent it with pid " << seen.cred.pid << ", uid " << seen.cred.uid;
            close(forger);
        });
    }
}

// A listener of the initial user namespace whose socket sits in a network
// namespace that another user namespace owns: the events of that namespace's
// devices carry the uid its root is mapped to (or 0 when its root is not
// mapped). A fresh sysfs of that network namespace, in a mount namespace of
// the child, holds the uevent file of its loopback device.
TEST(UeventNamespaceTest, EventsOfANetworkNamespaceOwnedByAnotherUserNamespaceCome)
{
    OSAL_REQUIRE_NAMESPACES();
    struct Case {
        const char *name;
        const char *map;  // the owner's uid_map and gid_map
        uint32_t uid;     // the credentials' uid here
    };
    const Case cases[] = {
        {"its root mapped to 12345", "0 12345 1\n", 12345},
        {"its root not mapped", "1 12345 1\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IN_CHILD({
            // The owner: a process in a new user namespace that makes the
            // network namespace once its map is written.
            int toOwner[2];
            int fromOwner[2];
            ASSERT_EQ(pipe2(toOwner, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(fromOwner, O_CLOEXEC), 0);
            const pid_t owner = fork();
            ASSERT_GE(owner, 0);
            if (owner == 0) {
                close(toOwner[1]);  // so that the test's end, however it ends, ends this process too
                close(fromOwner[0]);
                char step = 0;
                const bool user = unshare(CLONE_NEWUSER) == 0;
                (void)!write(fromOwner[1], user ? "u" : "-", 1);
                const bool net = read(toOwner[0], &step, 1) == 1 && user && unshare(CLONE_NEWNET) == 0;
                (void)!write(fromOwner[1], net ? "n" : "-", 1);
                (void)!read(toOwner[0], &step, 1);  // until the test is done
                _exit(0);
            }
            close(toOwner[0]);
            close(fromOwner[1]);
            char step = 0;
            ASSERT_EQ(read(fromOwner[0], &step, 1), 1);
            ASSERT_EQ(step, 'u');
            const std::string proc = "/proc/" + std::to_string(owner);
            ASSERT_TRUE(WriteFile(proc + "/setgroups", "deny")) << std::strerror(errno);
            ASSERT_TRUE(WriteFile(proc + "/uid_map", c.map)) << std::strerror(errno);
            ASSERT_TRUE(WriteFile(proc + "/gid_map", c.map)) << std::strerror(errno);
            ASSERT_EQ(write(toOwner[1], "m", 1), 1);
            ASSERT_EQ(read(fromOwner[0], &step, 1), 1);
            ASSERT_EQ(step, 'n');
            const int net = open((proc + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(net, 0) << std::strerror(errno);
            ASSERT_EQ(setns(net, CLONE_NEWNET), 0) << std::strerror(errno);
            close(net);

            ASSERT_TRUE(UeventInit());
            RawWitness witness;
            ASSERT_TRUE(witness.Valid()) << std::strerror(errno);
            ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
            // (Source and type are not read for a change of propagation; valgrind
            // wants them readable.)
            ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
            char dir[] = "/tmp/osal-uevent-sysfs-XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
            const bool mounted = mount("sysfs", dir, "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
            const int mountErr = errno;
            Watchdog watchdog(std::chrono::seconds(20), "UeventNextEvent after the descriptor polled readable");

            const std::string uuid = NewUuid();
            const std::string forged = ForgedEvent(uuid, 100);
            sockaddr_nl to{};
            to.nl_family = AF_NETLINK;
            to.nl_pid = LocalAddress(UeventGetFd()).nl_pid;
            const int forger = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
            EXPECT_EQ(sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                      static_cast<ssize_t>(forged.size()))
                << std::strerror(errno);
            close(forger);
            const bool triggered =
                mounted && WriteFile(std::string(dir) + "/devices/virtual/net/lo/uevent", "change " + uuid);
            const int triggerErr = errno;
            if (mounted) {
                (void)umount2(dir, MNT_DETACH);
            }
            (void)rmdir(dir);
            ASSERT_TRUE(mounted) << "mounting sysfs: " << std::strerror(mountErr);
            ASSERT_TRUE(triggered) << std::strerror(triggerErr);

            const RawWitness::Seen seen = witness.Queued(uuid);
            ASSERT_FALSE(seen.bytes.empty()) << "the kernel did not deliver the event to a raw socket";
            EXPECT_EQ(seen.cred.pid, 0);
            EXPECT_EQ(seen.cred.uid, c.uid);
            EXPECT_TRUE(ListenerDelivers(uuid, seen.bytes))
                << "the kernel sent it with pid " << seen.cred.pid << ", uid " << seen.cred.uid;
            ASSERT_EQ(write(toOwner[1], "d", 1), 1);
            waitpid(owner, nullptr, 0);
        });
    }
}

}  // namespace
