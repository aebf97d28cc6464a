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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

// Datagrams the kernel could not queue on `fd` so far.
long Drops(int fd)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 ? static_cast<long>(info[SK_MEMINFO_DROPS])
                                                                       : -1;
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
        const long before = Drops(UeventGetFd());
        uuids.push_back(NewUuid());
        if (before < 0 || !Trigger(uuids.back())) {
            ADD_FAILURE() << "cannot trigger, or count the socket's drops: " << std::strerror(errno);
            return -1;
        }
        const bool queued = Drops(UeventGetFd()) == before;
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

TEST(UeventInternalTest, OnlyPortIdZeroWithRootCredentialsCountsAsTheKernel)
{
    struct Case {
        const char *name;
        uint32_t portId;
        uint16_t family;
        bool withCredentials;
        int credType;
        uint32_t uid;
        int msgFlags;
        socklen_t nameLength;
        bool want;
    };
    const Case cases[] = {
        {"kernel", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 0, sizeof(sockaddr_nl), true},
        {"userspace port", 4242, AF_NETLINK, true, SCM_CREDENTIALS, 0, 0, sizeof(sockaddr_nl), false},
        {"uid 1000", 0, AF_NETLINK, true, SCM_CREDENTIALS, 1000, 0, sizeof(sockaddr_nl), false},
        {"no credentials", 0, AF_NETLINK, false, SCM_CREDENTIALS, 0, 0, sizeof(sockaddr_nl), false},
        {"other control message", 0, AF_NETLINK, true, SCM_RIGHTS, 0, 0, sizeof(sockaddr_nl), false},
        {"control data cut", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, MSG_CTRUNC, sizeof(sockaddr_nl), false},
        {"short address", 0, AF_NETLINK, true, SCM_CREDENTIALS, 0, 0, 4, false},
        {"other family", 0, AF_UNIX, true, SCM_CREDENTIALS, 0, 0, sizeof(sockaddr_nl), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_nl sender{};
        sender.nl_family = c.family;
        sender.nl_pid = c.portId;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = c.nameLength;
        msg.msg_flags = c.msgFlags;
        if (c.withCredentials) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr *cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = c.credType;
            cm->cmsg_len = CMSG_LEN(sizeof(ucred));
            ucred cred{0, c.uid, 0};
            std::memcpy(CMSG_DATA(cm), &cred, sizeof(cred));
        }
        EXPECT_EQ(osal::internal::IsKernelSender(msg), c.want);
    }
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
        EXPECT_EQ(addr.nl_groups, 0xFFFFFFFFu);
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
            bool nullBuffer;
            int length;
        };
        const Case cases[] = {{"null buffer", true, 64}, {"length 0", false, 0}, {"length -1", false, -1}};
        char buf[64] = {};
        LogCapture log;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            log.Clear();
            EXPECT_EQ(UeventNextEvent(c.nullBuffer ? nullptr : buf, c.length), -1);
            EXPECT_TRUE(OnlyLine(log, "UeventNextEvent: buffer or bufferLength is null", kLogError));
        }
        // Only now is the listener built.
        log.Clear();
        EXPECT_TRUE(UeventInit());
        EXPECT_EQ(log.Count("socketInit success !"), 1u);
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
        EXPECT_EQ(addr.nl_groups, 0xFFFFFFFFu);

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

}  // namespace
