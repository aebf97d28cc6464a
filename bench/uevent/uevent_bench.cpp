// SPDX-License-Identifier: Apache-2.0
// Receiving bursts of real kernel events, triggered through sysfs (root only):
//
//   Queued/N   the burst is triggered first, then received: the receive cost
//              per event alone (manual time), and what the 64 KiB buffer (the
//              kernel doubles it) loses: "lost" events per burst, and
//              "overflowed", the share of bursts after which the socket
//              reported ENOBUFS.
//   Live/N     a thread waits in UeventNextEvent while the burst is triggered;
//              a native handler counts the burst's events: end-to-end
//              throughput, trigger to last delivery, and losses.
//   RawQueued/N  the Queued case on a plain socket read with recv, beside it:
//              the cost of the library's wait, sender check and dispatch.
//   Taken/N, RawTaken/N  the same two without the benchmark's own poll before
//              each call: UeventNextEvent, and a blocking recv, called back to
//              back while the burst is queued (an interval timer ends a call
//              that would wait for an event that was lost): the cost of one
//              receive alone.
//   RawTakenWithSender/N  RawTaken with what the library's sender check
//              needs: recvmsg with the sender's address and credentials
//              (SO_PASSCRED), the floor of the library's receive.
//
// Every trigger reaches every uevent listener on the machine; run it alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "osal/uevent.h"
#include "platform_log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kLoUevent = "/sys/devices/virtual/net/lo/uevent";
constexpr int kQuietMs = 50;  // no event for this long: the burst is over

std::string NewUuid()
{
    unsigned char b[16] = {};
    (void)getrandom(b, sizeof(b), 0);
    char s[37];
    std::snprintf(s, sizeof(s), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                  b[13], b[14], b[15]);
    return s;
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Writes "change <uuid> SEQ=<i>" for i in [0, n) to lo's uevent file.
class Trigger {
public:
    Trigger() : mFd(open(kLoUevent, O_WRONLY | O_CLOEXEC)) {}
    ~Trigger()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    Trigger(const Trigger &) = delete;
    Trigger &operator=(const Trigger &) = delete;

    bool Valid() const { return mFd >= 0 && geteuid() == 0; }

    bool Burst(const std::string &uuid, int n) const
    {
        for (int i = 0; i < n; i++) {
            const std::string text = "change " + uuid + " SEQ=" + std::to_string(i);
            if (pwrite(mFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
                return false;
            }
        }
        return true;
    }

private:
    int mFd;
};

bool Carries(const char *msg, int length, const std::string &field)
{
    return length > 0 && memmem(msg, static_cast<size_t>(length), field.data(), field.size()) != nullptr;
}

// While it lives, SIGALRM comes every kQuietMs (the first after kQuietMs) and
// cuts short whatever wait it meets, so that a receive that would wait for a
// lost event returns. The lines the listener logs then are not printed.
class QuietTimer {
public:
    QuietTimer()
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the wait fails with EINTR
        (void)sigaction(SIGALRM, &action, &mOld);
        PlatformLogSetSink([](void *, const PlatformLogRecord *) {}, nullptr);
    }
    ~QuietTimer()
    {
        Disarm();
        PlatformLogSetSink(nullptr, nullptr);
        (void)sigaction(SIGALRM, &mOld, nullptr);
    }
    QuietTimer(const QuietTimer &) = delete;
    QuietTimer &operator=(const QuietTimer &) = delete;

    static void Arm()
    {
        constexpr suseconds_t kQuietUs = suseconds_t{kQuietMs} * 1000;
        itimerval every{{0, kQuietUs}, {0, kQuietUs}};
        (void)setitimer(ITIMER_REAL, &every, nullptr);
    }
    static void Disarm()
    {
        itimerval off{};
        (void)setitimer(ITIMER_REAL, &off, nullptr);
    }

private:
    struct sigaction mOld {};
};

// Takes whatever is queued (and a pending error) off the socket.
void Drain(int fd)
{
    char buf[8192];
    for (;;) {
        if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno != ENOBUFS) {
            return;
        }
    }
}

bool TookOverflow(int fd)
{
    int err = 0;
    socklen_t length = sizeof(err);
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == ENOBUFS;
}

struct Totals {
    double lost = 0;
    double overflowed = 0;
    double triggerSeconds = 0;
    int64_t received = 0;

    // `overflowed` is known only where the benchmark itself reads the socket's
    // pending error (Queued); in Live the library consumes it.
    void Report(benchmark::State &state, int n, bool withOverflow) const
    {
        state.SetItemsProcessed(received);
        state.counters["lost"] = benchmark::Counter(lost, benchmark::Counter::kAvgIterations);
        if (withOverflow) {
            state.counters["overflowed"] = benchmark::Counter(overflowed, benchmark::Counter::kAvgIterations);
        }
        const double events = static_cast<double>(state.iterations()) * n;
        state.counters["trigger_us"] = events > 0 ? triggerSeconds * 1e6 / events : 0;
    }
};

// Queued: `receive(buf, len)` returns one message's length, or 0 when the
// socket stayed quiet for kQuietMs.
template <typename Receive>
void RunQueued(benchmark::State &state, int fd, Receive receive, bool timed = false)
{
    const int n = static_cast<int>(state.range(0));
    Trigger trigger;
    if (!trigger.Valid()) {
        state.SkipWithError("needs root and a writable /sys/devices/virtual/net/lo/uevent");
        return;
    }
    Totals totals;
    static char buf[16384];
    for (auto _ : state) {
        Drain(fd);
        const std::string uuid = NewUuid();
        const std::string field = "SYNTH_UUID=" + uuid;
        const auto t0 = Clock::now();
        if (!trigger.Burst(uuid, n)) {
            state.SkipWithError("the kernel refused a synthetic uevent");
            return;
        }
        const auto t1 = Clock::now();
        totals.triggerSeconds += Seconds(t1 - t0);
        totals.overflowed += TookOverflow(fd) ? 1 : 0;
        if (timed) {
            QuietTimer::Arm();
        }
        int got = 0;
        auto last = t1;
        while (got < n) {
            const int length = receive(buf, static_cast<int>(sizeof(buf)));
            if (length <= 0) {
                break;
            }
            if (Carries(buf, length, field)) {
                got++;
                last = Clock::now();
            }
        }
        if (timed) {
            QuietTimer::Disarm();
        }
        state.SetIterationTime(Seconds(last - t1) > 0 ? Seconds(last - t1) : 1e-9);
        totals.lost += n - got;
        totals.received += got;
    }
    totals.Report(state, n, true);
}

void BM_Queued(benchmark::State &state)
{
    if (!UeventInit()) {
        state.SkipWithError("no uevent socket");
        return;
    }
    const int fd = UeventGetFd();
    RunQueued(state, fd, [fd](char *buf, int length) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, kQuietMs) <= 0 || (pfd.revents & POLLIN) == 0) {
            return 0;
        }
        return UeventNextEvent(buf, length);
    });
}

void BM_Taken(benchmark::State &state)
{
    if (!UeventInit()) {
        state.SkipWithError("no uevent socket");
        return;
    }
    QuietTimer timer;
    RunQueued(state, UeventGetFd(), [](char *buf, int length) { return UeventNextEvent(buf, length); }, true);
}

// A plain socket on the kernel's uevent group, its receive buffer forced as
// the listener's; -1 (and the benchmark skipped) when it cannot be had.
int RawSocket(benchmark::State &state)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    int size = 65536;  // as the listener forces it
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        state.SkipWithError("no raw uevent socket");
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// recv, or with `withSender` recvmsg with the sender's address and credentials.
ssize_t RawReceive(int fd, char *buf, int length, bool withSender)
{
    if (!withSender) {
        return recv(fd, buf, static_cast<size_t>(length), 0);
    }
    sockaddr_nl sender{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, static_cast<size_t>(length)};
    msghdr msg{};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof(sender);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    return recvmsg(fd, &msg, 0);
}

void RunRawTaken(benchmark::State &state, bool withSender)
{
    const int fd = RawSocket(state);
    if (fd < 0) {
        return;
    }
    int passCred = 1;
    if (withSender) {
        (void)setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passCred, sizeof(passCred));
    }
    QuietTimer timer;
    RunQueued(
        state, fd,
        [fd, withSender](char *buf, int length) {
            for (;;) {
                const ssize_t n = RawReceive(fd, buf, length, withSender);
                if (n > 0) {
                    return static_cast<int>(n);
                }
                if (n < 0 && errno != ENOBUFS) {
                    return 0;
                }
            }
        },
        true);
    close(fd);
}

void BM_RawTaken(benchmark::State &state)
{
    RunRawTaken(state, false);
}

void BM_RawTakenWithSender(benchmark::State &state)
{
    RunRawTaken(state, true);
}

void BM_RawQueued(benchmark::State &state)
{
    const int fd = RawSocket(state);
    if (fd < 0) {
        return;
    }
    RunQueued(state, fd, [fd](char *buf, int length) {
        for (;;) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, kQuietMs) <= 0) {
                return 0;
            }
            const ssize_t n = recv(fd, buf, static_cast<size_t>(length), 0);
            if (n > 0) {
                return static_cast<int>(n);
            }
            if (n < 0 && errno != ENOBUFS) {
                return 0;
            }
        }
    });
    close(fd);
}

// Live: what the handler counts, for the burst under way.
struct LiveCount {
    std::mutex mutex;
    std::condition_variable cond;
    std::string field;  // SYNTH_UUID=<uuid> of the current burst
    int got = 0;
    Clock::time_point last;
};

void CountBurst(void *userData, const char *msg, int length)
{
    auto *count = static_cast<LiveCount *>(userData);
    std::lock_guard<std::mutex> lock(count->mutex);
    if (!count->field.empty() && Carries(msg, length, count->field)) {
        count->got++;
        count->last = Clock::now();
        count->cond.notify_all();
    }
}

void BM_Live(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    Trigger trigger;
    if (!trigger.Valid() || !UeventInit()) {
        state.SkipWithError("needs root, a writable /sys/devices/virtual/net/lo/uevent and a uevent socket");
        return;
    }
    Drain(UeventGetFd());
    LiveCount count;
    UeventAddNativeHandler(CountBurst, &count);
    std::atomic<bool> stop{false};
    std::thread receiver([&stop] {
        static char buf[16384];
        while (!stop.load()) {
            if (UeventNextEvent(buf, sizeof(buf)) <= 0) {
                return;
            }
        }
    });

    Totals totals;
    for (auto _ : state) {
        const std::string uuid = NewUuid();
        {
            std::lock_guard<std::mutex> lock(count.mutex);
            count.field = "SYNTH_UUID=" + uuid;
            count.got = 0;
        }
        const auto t0 = Clock::now();
        if (!trigger.Burst(uuid, n)) {
            state.SkipWithError("the kernel refused a synthetic uevent");
            break;
        }
        totals.triggerSeconds += Seconds(Clock::now() - t0);
        std::unique_lock<std::mutex> lock(count.mutex);
        while (count.got < n) {
            const int before = count.got;
            count.cond.wait_for(lock, std::chrono::milliseconds(kQuietMs));
            if (count.got == before) {
                break;  // quiet: the rest is lost
            }
        }
        const double elapsed = count.got > 0 ? Seconds(count.last - t0) : Seconds(Clock::now() - t0);
        state.SetIterationTime(elapsed > 0 ? elapsed : 1e-9);
        totals.lost += n - count.got;
        totals.received += count.got;
        count.field.clear();
    }
    stop = true;
    (void)trigger.Burst(NewUuid(), 1);  // wakes the receiver
    receiver.join();
    UeventRemoveNativeHandler(CountBurst);
    totals.Report(state, n, false);
}

}  // namespace

BENCHMARK(BM_Queued)->Arg(16)->Arg(128)->Arg(512)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawQueued)->Arg(16)->Arg(128)->Arg(512)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Taken)->Arg(16)->Arg(128)->Arg(512)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTaken)->Arg(16)->Arg(128)->Arg(512)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTakenWithSender)->Arg(16)->Arg(128)->Arg(512)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Live)->Arg(16)->Arg(128)->Arg(512)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
