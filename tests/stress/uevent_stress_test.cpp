// SPDX-License-Identifier: Apache-2.0
// The uevent listener under load: several threads wait in UeventNextEvent
// while others add and remove handlers, and bursts of real kernel events
// arrive ("change <uuid> SEQ=<n>" written to lo's uevent file; root only),
// in one run with a forged datagram from a user-space netlink socket before
// each of them. Each kernel event must be returned to exactly one caller and
// seen once by a handler registered throughout; an event may be missing only
// when the socket's own drop counter says the kernel dropped that many. No
// forged byte may reach a caller or a handler, and no byte of a caller's
// buffer behind the message may change.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kernel_events.h"
#include "common/log_capture.h"
#include "common/sync.h"
#include "osal/uevent.h"
#include "platform_log.h"
#include "stress/stress.h"

namespace {
using osaltest::Contains;
using osaltest::ForgedEvent;
using osaltest::LogCapture;
using osaltest::NewUuid;
using osaltest::Trigger;
using osaltest::UuidField;
using osaltest::Watchdog;

using Clock = std::chrono::steady_clock;

// Bursts come evenly spread over the run, at most 20 a second: every uevent
// socket on the machine gets them, and other programs' must keep up too.
constexpr int kMaxBursts = 300;
constexpr std::chrono::milliseconds kMinBurstInterval{50};
constexpr std::chrono::milliseconds kEventDeadline = osaltest::kKernelEventDeadline;
constexpr char kGuard = '\xA5';       // what every receiver's buffer holds before each call
constexpr size_t kForgedPadding = 600;  // a forged datagram is longer than any event of the run
constexpr char kForgedMark[] = "FORGED=";  // the field ForgedEvent adds last

// One stress run.
struct StressRun {
    int receivers;   // threads in UeventNextEvent
    int registrars;  // threads adding and removing a handler
    // Kernel events per burst: well below what the listener's 64 KiB receive
    // buffer (doubled by the kernel) holds of them, forged ones included,
    // even before the receivers drain it.
    int burst;
    bool forge;  // a forged datagram before each kernel event
};

// The SEQ of an event of run `uuid`, or -1 for any other message.
long SeqOf(const char *msg, int length, const std::string &uuidField)
{
    const size_t n = static_cast<size_t>(length);
    if (!Contains(msg, n, uuidField)) {
        return -1;
    }
    static const char kSeq[] = "SYNTH_ARG_SEQ=";
    const auto *at = static_cast<const char *>(memmem(msg, n, kSeq, sizeof(kSeq) - 1));
    if (at == nullptr) {
        return -1;
    }
    long seq = 0;
    for (const char *p = at + sizeof(kSeq) - 1; p < msg + n && *p >= '0' && *p <= '9'; p++) {
        seq = seq * 10 + (*p - '0');
    }
    return seq;
}

// Datagrams the kernel could not queue on the listener's socket so far.
long Drops(int fd)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) {
        return -1;
    }
    return info[SK_MEMINFO_DROPS];
}

bool IsForged(const char *msg, int length)
{
    return Contains(msg, static_cast<size_t>(length), kForgedMark);
}

// What the run saw, per SEQ.
struct Tally {
    Tally(const std::string &uuid, size_t maxEvents)
        : uuidField(UuidField(uuid)), returned(maxEvents), handled(maxEvents)
    {
    }

    void Returned(long seq)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (seq >= 0 && seq < static_cast<long>(returned.size())) {
            returned[seq]++;
            count++;
            cond.notify_all();
        }
    }

    // Waits until `n` events of the run have been returned; false at the deadline.
    bool WaitFor(long n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, kEventDeadline, [&] { return count >= n; });
    }

    const std::string uuidField;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<int> returned;  // guarded by mutex
    long count = 0;             // guarded by mutex
    std::vector<std::atomic<int>> handled;
    std::atomic<long> forgedReturned{0};
    std::atomic<long> forgedHandled{0};
};

// Registered throughout: counts the run's events it is called for.
void CountingHandler(void *userData, const char *msg, int length)
{
    auto *tally = static_cast<Tally *>(userData);
    if (IsForged(msg, length)) {
        tally->forgedHandled++;
        return;
    }
    const long seq = SeqOf(msg, length, tally->uuidField);
    if (seq >= 0 && seq < static_cast<long>(tally->handled.size())) {
        tally->handled[seq]++;
    }
}

// Added and removed over and over.
void TransientHandler(void *userData, const char *, int)
{
    static_cast<std::atomic<long> *>(userData)->fetch_add(1);
}

// The kinds of the run's log: errors, and the other lines.
enum LogKind { kErrorLines, kOtherLines };
int ByLevel(const PlatformLogRecord &record)
{
    return record.level >= osaltest::kLogError ? kErrorLines : kOtherLines;
}

// A user-space netlink socket that sends what the listener must drop: a copy
// of the next kernel event of the run (same uuid and SEQ) made longer and
// marked, to the listener's own port or to the kernel's group 1.
class Forger {
public:
    explicit Forger(int listenerFd) : mFd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT))
    {
        sockaddr_nl addr{};
        socklen_t length = sizeof(addr);
        if (getsockname(listenerFd, reinterpret_cast<sockaddr *>(&addr), &length) == 0) {
            mPort = addr.nl_pid;
        }
    }
    ~Forger()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    Forger(const Forger &) = delete;
    Forger &operator=(const Forger &) = delete;

    bool Valid() const { return mFd >= 0 && mPort != 0; }

    // False when the socket refused it (a full receive queue, say).
    bool Send(const std::string &uuid, long seq, bool toGroup)
    {
        const std::string text = ForgedEvent(uuid, kForgedPadding, {"SYNTH_ARG_SEQ=" + std::to_string(seq)});
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        if (toGroup) {
            to.nl_groups = 1;
        } else {
            to.nl_pid = mPort;
        }
        return sendto(mFd, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                      sizeof(to)) == static_cast<ssize_t>(text.size());
    }

private:
    int mFd;
    uint32_t mPort = 0;
};

void RunStress(const StressRun &how)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    const auto duration = osaltest::StressDuration();
    Watchdog watchdog(std::chrono::duration_cast<std::chrono::milliseconds>(duration + std::chrono::seconds(60)),
                      "the uevent stress run");
    LogCapture log(ByLevel);
    ASSERT_TRUE(UeventInit());
    const int fd = UeventGetFd();

    const std::string run = NewUuid();
    Tally tally(run, static_cast<size_t>(how.burst) * kMaxBursts);
    Forger forger(fd);
    if (how.forge) {
        ASSERT_TRUE(forger.Valid()) << std::strerror(errno);
    }
    ASSERT_EQ(UeventAddNativeHandler(CountingHandler, &tally), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> transientCalls{0};
    std::atomic<long> registrarFailures{0};
    std::atomic<long> zeros{0};  // UeventNextEvent returned 0: a failed wait
    std::atomic<long> guardsBroken{0};  // calls after which a byte behind the message had changed
    std::atomic<int> receiving{how.receivers};
    std::mutex exitMutex;
    std::condition_variable exited;
    std::vector<std::thread> threads;
    for (int r = 0; r < how.receivers; r++) {
        threads.emplace_back([&] {
            std::vector<char> buf(4096, kGuard);
            while (!stop.load()) {
                const int n = UeventNextEvent(buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) {
                    zeros++;
                    continue;
                }
                if (std::any_of(buf.begin() + n, buf.end(), [](char c) { return c != kGuard; })) {
                    guardsBroken++;
                }
                if (IsForged(buf.data(), n)) {
                    tally.forgedReturned++;
                } else {
                    tally.Returned(SeqOf(buf.data(), n, tally.uuidField));
                }
                std::fill(buf.begin(), buf.end(), kGuard);
            }
            std::lock_guard<std::mutex> lock(exitMutex);
            receiving--;
            exited.notify_all();
        });
    }
    for (int r = 0; r < how.registrars; r++) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                registrarFailures += UeventAddNativeHandler(TransientHandler, &transientCalls) != 0;
                registrarFailures += UeventRemoveNativeHandler(TransientHandler) != 0;
                std::this_thread::yield();
            }
        });
    }

    // Bursts, each awaited in full (or up to what the socket dropped). No
    // ASSERT from here on: the threads must be ended first.
    const auto start = Clock::now();
    const auto deadline = start + duration;
    const auto interval = std::max<Clock::duration>(duration / kMaxBursts, kMinBurstInterval);
    long sent = 0;
    long forged = 0;
    long dropped = 0;
    int bursts = 0;
    bool flowing = true;
    for (; flowing && bursts < kMaxBursts && start + bursts * interval < deadline; bursts++) {
        std::this_thread::sleep_until(start + bursts * interval);  // pacing, not ordering
        const long dropsBefore = Drops(fd);
        for (int i = 0; flowing && i < how.burst; i++) {
            // Every fourth to the group, which every uevent socket on the
            // machine receives; the others to the listener alone.
            forged += how.forge && forger.Send(run, sent, sent % 4 == 0) ? 1 : 0;
            flowing = Trigger(run, "SEQ=" + std::to_string(sent));
            EXPECT_TRUE(flowing) << "the kernel refused an event: " << std::strerror(errno);
            sent += flowing ? 1 : 0;
        }
        if (!tally.WaitFor(sent - dropped)) {
            const long more = Drops(fd) - dropsBefore;
            dropped += more;
            flowing = more > 0 && tally.WaitFor(sent - dropped);
            EXPECT_TRUE(flowing) << "events missing beyond the " << more << " the socket dropped";
        }
    }

    // End the receivers with events of their own, one wake-up each.
    stop = true;
    const std::string end = NewUuid();
    {
        std::unique_lock<std::mutex> lock(exitMutex);
        const auto endBy = Clock::now() + kEventDeadline;
        while (receiving > 0 && Clock::now() < endBy) {
            lock.unlock();
            EXPECT_TRUE(Trigger(end));
            lock.lock();
            exited.wait_for(lock, std::chrono::milliseconds(100), [&] { return receiving == 0; });
        }
        EXPECT_EQ(receiving, 0) << "receivers still waiting (the watchdog ends the run)";
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(UeventRemoveNativeHandler(CountingHandler), 0);
    EXPECT_EQ(UeventRemoveNativeHandler(TransientHandler), -1) << "a registration was left";

    long missing = 0;
    long doubled = 0;
    long handlerMismatch = 0;
    {
        std::lock_guard<std::mutex> lock(tally.mutex);
        for (long seq = 0; seq < sent; seq++) {
            missing += tally.returned[seq] == 0 ? 1 : 0;
            doubled += tally.returned[seq] > 1 ? 1 : 0;
            handlerMismatch += tally.handled[seq].load() != tally.returned[seq] ? 1 : 0;
        }
    }
    EXPECT_EQ(doubled, 0) << "events returned to more than one caller";
    EXPECT_LE(missing, dropped) << "events lost beyond the socket's drops";
    EXPECT_EQ(handlerMismatch, 0) << "events the registered handler did not see exactly once";
    EXPECT_EQ(tally.forgedReturned.load(), 0) << "forged datagrams returned to callers";
    EXPECT_EQ(tally.forgedHandled.load(), 0) << "forged datagrams handed to the handler";
    EXPECT_EQ(guardsBroken.load(), 0) << "calls that changed bytes behind the message";
    if (how.forge) {
        EXPECT_GT(forged, 0);
    }
    EXPECT_EQ(registrarFailures.load(), 0);
    EXPECT_EQ(zeros.load(), 0) << "failed waits";
    EXPECT_EQ(log.CountOf(kErrorLines), 0) << "error lines logged";
    EXPECT_GT(bursts, 0);
    std::printf("%d receivers: %ld events in %d bursts, %ld forged datagrams, %ld dropped by the socket, "
                "%ld missing; %ld transient calls\n",
                how.receivers, sent, bursts, forged, dropped, missing, transientCalls.load());
}

TEST(UeventStressTest, EachKernelEventGoesToExactlyOneWaiterWhileHandlersComeAndGo)
{
    RunStress({4, 2, 100, false});
}

TEST(UeventStressTest, ForgedDatagramsAmongKernelEventsCostNoEventAndTouchNoBuffer)
{
    RunStress({8, 1, 25, true});
}

}  // namespace
