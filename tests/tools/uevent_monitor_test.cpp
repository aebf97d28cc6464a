// SPDX-License-Identifier: Apache-2.0
// osal-uevent-monitor on real kernel events. Writing "change <uuid> K=V" to
// lo's uevent file makes the kernel send an event carrying SYNTH_UUID=<uuid>;
// each test waits for its own uuids (other programs' events come and go), and
// a raw witness socket records what the kernel really sent.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/faults.h"
#include "common/kernel_events.h"

extern char **environ;

namespace {

using osaltest::KernelWitness;
using osaltest::NewUuid;
using osaltest::Trigger;

constexpr std::chrono::seconds kDeadline{20};

// Reads a pipe line by line, each read bounded by a deadline.
class LineReader {
public:
    explicit LineReader(int fd = -1) : mFd(fd) {}

    // The next line (without '\n'); false at the end or after the deadline.
    bool Next(std::string *line, std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            const size_t nl = mBuffer.find('\n');
            if (nl != std::string::npos) {
                *line = mBuffer.substr(0, nl);
                mBuffer.erase(0, nl + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || mEnded) {
                return false;
            }
            pollfd pfd{mFd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t n = read(mFd, chunk, sizeof(chunk));
            if (n <= 0) {
                mEnded = n == 0;
                if (n == 0) {
                    continue;
                }
                return false;
            }
            mBuffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // Appends what arrives until `deadline` (or the end) to `*text`.
    void Drain(std::string *text, std::chrono::steady_clock::time_point deadline)
    {
        std::string line;
        while (Next(&line, deadline)) {
            *text += line;
            *text += '\n';
        }
    }

    // Everything up to the end of the stream (the writer has exited).
    std::string Rest(std::chrono::steady_clock::time_point deadline)
    {
        std::string all;
        std::string line;
        while (Next(&line, deadline)) {
            all += line + "\n";
        }
        return all + mBuffer;
    }

private:
    int mFd;
    std::string mBuffer;
    bool mEnded = false;
};

// The monitor as a child, its output and error streams on pipes.
class Monitor {
public:
    explicit Monitor(const std::vector<std::string> &args)
    {
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        const osaltest::CommandLine command(OSAL_UEVENT_MONITOR, args);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        const int spawned = posix_spawn(&mPid, command.Path(), &actions, nullptr, command.Argv(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        mOut = out[0];
        mErr = err[0];
        mOutReader = LineReader(mOut);
        mErrReader = LineReader(mErr);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot run " << command.Path() << ": " << std::strerror(spawned);
            mPid = -1;
        }
    }
    ~Monitor()
    {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            (void)Wait();
        }
        close(mOut);
        close(mErr);
    }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    pid_t Pid() const { return mPid; }
    LineReader &Out() { return mOutReader; }
    LineReader &Err() { return mErrReader; }

    // Waits until the monitor's kernel uevent socket is open: one of its
    // descriptors is a socket that the kernel lists among the netlink
    // sockets of protocol 15.
    bool WaitUntilListening()
    {
        // The kernel gives no event for a socket being bound.
        return LookUntil([this](const NetlinkSocket &socket, const std::set<std::string> &own) {
            if (socket.protocol != "15" || own.count(socket.inode) == 0) {
                return false;
            }
            mInode = socket.inode;
            return true;
        });
    }

    // Waits until the monitor's socket holds nothing unread (the kernel's
    // count of bytes queued on it is 0): it has taken every event sent
    // before. False after the deadline.
    bool WaitUntilDrained()
    {
        // The kernel gives no event for a queue running empty.
        return LookUntil([this](const NetlinkSocket &socket, const std::set<std::string> &) {
            return socket.inode == mInode && socket.queued == "0";
        });
    }

    // Waits for the monitor to end; its exit status, or -1.
    int Wait()
    {
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // A row of the kernel's list of netlink sockets, /proc/net/netlink.
    struct NetlinkSocket {
        std::string protocol;
        std::string queued;  // bytes received and not yet read
        std::string inode;
    };

    // The inodes of the monitor's open sockets.
    std::set<std::string> SocketInodes() const
    {
        std::set<std::string> inodes;
        const std::string fds = "/proc/" + std::to_string(mPid) + "/fd";
        if (DIR *dir = opendir(fds.c_str())) {
            while (dirent *e = readdir(dir)) {
                char target[256];
                const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
                if (n > 8 && std::strncmp(target, "socket:[", 8) == 0) {
                    inodes.insert(std::string(target + 8, static_cast<size_t>(n) - 9));
                }
            }
            closedir(dir);
        }
        return inodes;
    }

    // Reads the netlink sockets and the monitor's socket inodes every 10 ms
    // until `found(socket, inodes)` holds for one socket; false after the
    // deadline.
    template <typename Found>
    bool LookUntil(Found found) const
    {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::set<std::string> own = SocketInodes();
            std::ifstream netlink("/proc/net/netlink");
            std::string line;
            std::getline(netlink, line);  // the column names
            while (std::getline(netlink, line)) {
                std::istringstream fields(line);
                std::string sk, pid, groups, wmem, dump, locks, drops;
                NetlinkSocket socket;
                fields >> sk >> socket.protocol >> pid >> groups >> socket.queued >> wmem >> dump >> locks >>
                    drops >> socket.inode;
                if (found(socket, own)) {
                    return true;
                }
            }
            timespec pause{0, 10000000L};
            nanosleep(&pause, nullptr);
        }
        return false;
    }

    pid_t mPid = -1;
    int mOut = -1;
    int mErr = -1;
    bool mReaped = false;
    std::string mInode;  // of its uevent socket, once listening
    LineReader mOutReader;
    LineReader mErrReader;
};

// Reads lines until one holds `what`; false after the deadline.
bool ReadUntil(LineReader &reader, const std::string &what, std::string *line)
{
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (reader.Next(line, deadline)) {
        if (line->find(what) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The JSON string value of `key` in a line the monitor wrote, decoded to
// bytes: \uXXXX escapes, \udcXX as the byte XX. Empty if missing.
std::string JsonField(const std::string &line, const std::string &key)
{
    const std::string start = "\"" + key + "\":\"";
    size_t p = line.find(start);
    if (p == std::string::npos) {
        return "";
    }
    p += start.size();
    std::string out;
    while (p < line.size() && line[p] != '"') {
        if (line[p] != '\\') {
            out += line[p++];
            continue;
        }
        const char e = line[p + 1];
        p += 2;
        if (e == 'u') {
            const unsigned u = static_cast<unsigned>(std::stoul(line.substr(p, 4), nullptr, 16));
            p += 4;
            out += u >= 0xDC80 && u <= 0xDCFF ? static_cast<char>(u - 0xDC00) : static_cast<char>(u);
        } else {
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
    }
    return out;
}

TEST(UeventMonitorTest, FiltersChooseByOneOfTheSubsystemsAndOneOfTheActions)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    struct Case {
        std::vector<std::string> filters;
        bool shown;
    };
    // lo's events: action "change", subsystem "net", no DEVTYPE.
    const Case cases[] = {
        {{}, true},
        {{"-s", "net"}, true},
        {{"--subsystem-match", "block"}, false},
        {{"-s", "net/wlan"}, false},
        {{"-s", "block", "-s", "net"}, true},
        {{"-a", "change"}, true},
        {{"--action", "add"}, false},
        {{"-s", "net", "-a", "add"}, false},
        {{"-s", "net", "-a", "add", "-a", "change"}, true},
    };
    std::vector<std::unique_ptr<Monitor>> monitors;
    for (const Case &c : cases) {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.filters.begin(), c.filters.end());
        monitors.push_back(std::make_unique<Monitor>(args));
    }
    for (const auto &m : monitors) {
        ASSERT_TRUE(m->WaitUntilListening());
    }
    // The same event again until every monitor that shows it has: other
    // programs' bursts may overflow a monitor's socket and take ours with
    // them. Every monitor's output is read meanwhile, so that none blocks on
    // its pipe.
    const std::string uuid = NewUuid();
    std::vector<std::string> outputs(monitors.size());
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
        ASSERT_TRUE(Trigger(uuid));
        all = true;
        for (size_t i = 0; i < monitors.size(); i++) {
            monitors[i]->Out().Drain(&outputs[i], std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            all = all && (!cases[i].shown || outputs[i].find(uuid) != std::string::npos);
        }
    }
    // Those that do not show it have read it too, once their sockets hold
    // nothing more.
    for (size_t i = 0; i < monitors.size(); i++) {
        if (!cases[i].shown) {
            EXPECT_TRUE(monitors[i]->WaitUntilDrained());
        }
    }
    for (size_t i = 0; i < monitors.size(); i++) {
        std::string joined;
        for (const std::string &f : cases[i].filters) {
            joined += " " + f;
        }
        SCOPED_TRACE("filters:" + joined);
        ASSERT_EQ(kill(monitors[i]->Pid(), SIGTERM), 0);
        outputs[i] += monitors[i]->Out().Rest(std::chrono::steady_clock::now() + kDeadline);
        EXPECT_EQ(monitors[i]->Wait(), 0);
        EXPECT_EQ(outputs[i].find(uuid) != std::string::npos, cases[i].shown) << outputs[i].substr(0, 2000);
    }
}

TEST(UeventMonitorTest, HeaderLinePropertiesAndJsonShowTheEventTheKernelSent)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    KernelWitness witness;
    Monitor plain({"-s", "net"});
    Monitor property({"--property", "-s", "net"});
    Monitor json({"--json", "-s", "net"});
    ASSERT_TRUE(plain.WaitUntilListening() && property.WaitUntilListening() && json.WaitUntilListening());
    // Bytes that are not UTF-8 in a value (the kernel takes Latin-1 letters).
    // A burst of other programs' events may overflow a monitor's socket and
    // take ours with it: a few fresh events, each with its own uuid, until the
    // JSON and the property monitor both show the same one.
    std::string sent;
    std::string shown;               // the JSON monitor's line of that event
    std::vector<std::string> block;  // the property monitor's lines of it
    std::string line;
    for (int attempt = 0; attempt < 5 && sent.empty(); attempt++) {
        const std::string candidate = NewUuid();
        ASSERT_TRUE(Trigger(candidate, "ODD=\xff\xfex"));
        const std::string witnessed = witness.Next(candidate, kDeadline);
        ASSERT_FALSE(witnessed.empty());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string jsonLine;
        while (jsonLine.empty() && json.Out().Next(&line, until)) {
            if (line.find(candidate) != std::string::npos) {
                jsonLine = line;
            }
        }
        if (jsonLine.empty()) {
            continue;
        }
        bool inProperty = false;
        std::vector<std::string> current;
        while (!inProperty && property.Out().Next(&line, until)) {
            if (!line.empty()) {
                current.push_back(line);
                continue;
            }
            for (const std::string &l : current) {
                inProperty = inProperty || l == "SYNTH_UUID=" + candidate;
            }
            if (!inProperty) {
                current.clear();
            }
        }
        if (inProperty) {
            sent = witnessed;
            shown = jsonLine;
            block = current;
        }
    }
    ASSERT_FALSE(sent.empty()) << "no event reached both the JSON and the property monitor";

    EXPECT_EQ(JsonField(shown, "raw"), sent) << "the raw bytes, exactly";
    EXPECT_EQ(JsonField(shown, "header"), "change@/devices/virtual/net/lo");
    EXPECT_EQ(JsonField(shown, "action"), "change");
    EXPECT_EQ(JsonField(shown, "subsystem"), "net");
    EXPECT_NE(shown.find("\"devtype\":null"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"SYNTH_ARG_ODD\":\"\\udcff\\udcfex\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"truncated\":false}"), std::string::npos) << shown;

    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block[0], "change@/devices/virtual/net/lo (net)");
    EXPECT_NE(std::find(block.begin(), block.end(), "ACTION=change"), block.end());
    EXPECT_NE(std::find(block.begin(), block.end(), "SYNTH_ARG_ODD=\\xff\\xfex"), block.end());

    // The default shows one header line per event and nothing else.
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (plain.Out().Next(&line, until)) {
        lines.push_back(line);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "change@/devices/virtual/net/lo (net)"), lines.end());
    for (const std::string &l : lines) {
        const size_t at = l.find("@/");
        EXPECT_TRUE(at != std::string::npos && at > 0 && l.size() > 6 && l.compare(l.size() - 6, 6, " (net)") == 0 &&
                    l.find(' ') == l.size() - 6)
            << "not a header line alone: " << l;
    }
}

TEST(UeventMonitorTest, EventsDroppedWhileTheMonitorWasStoppedAreReportedWithTheirNumber)
{
    OSAL_REQUIRE_KERNEL_EVENTS();
    Monitor monitor({"--json", "-s", "net"});
    ASSERT_TRUE(monitor.WaitUntilListening());
    const std::string probe = NewUuid();
    ASSERT_TRUE(Trigger(probe));
    std::string line;
    ASSERT_TRUE(ReadUntil(monitor.Out(), probe, &line));

    ASSERT_EQ(kill(monitor.Pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(monitor.Pid(), &status, WUNTRACED), monitor.Pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    const std::string burst = NewUuid();
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; i++) {
        ASSERT_TRUE(Trigger(burst, "N=" + std::to_string(i)));
    }
    ASSERT_EQ(kill(monitor.Pid(), SIGCONT), 0);
    // Until the monitor has drained its full buffer, a new event is dropped
    // too: trigger the closing event again until one gets through.
    const std::string end = NewUuid();
    int received = 0;
    bool ended = false;
    for (int attempt = 0; attempt < 10 && !ended; attempt++) {
        ASSERT_TRUE(Trigger(end));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!ended && monitor.Out().Next(&line, deadline)) {
            received += line.find(burst) != std::string::npos ? 1 : 0;
            ended = line.find(end) != std::string::npos;
        }
    }
    ASSERT_TRUE(ended) << "the monitor goes on after the overflow";
    ASSERT_LT(received, kBurst) << "the burst did not overflow the socket's buffer";

    ASSERT_EQ(kill(monitor.Pid(), SIGTERM), 0);
    EXPECT_EQ(monitor.Wait(), 0);
    const std::string err = monitor.Err().Rest(std::chrono::steady_clock::now() + kDeadline);
    std::vector<std::string> reports;
    std::istringstream in(err);
    while (std::getline(in, line)) {
        if (line.find(" lost") != std::string::npos) {
            reports.push_back(line);
        }
    }
    // One line per overflow: ours, and maybe others that other programs'
    // bursts caused; together they count at least the events of ours lost.
    ASSERT_GE(reports.size(), 1u) << err;
    unsigned long long lost = 0;
    bool overflowed = false;
    for (const std::string &report : reports) {
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(report.c_str(), "osal-uevent-monitor: %llu event", &n), 1) << report;
        lost += n;
        overflowed = overflowed || report.find("the receive buffer overflowed") != std::string::npos;
    }
    EXPECT_GE(lost, static_cast<unsigned long long>(kBurst - received)) << err;
    EXPECT_TRUE(overflowed) << err;
}

TEST(UeventMonitorTest, ExitsWithOneWhenTheSocketCannotBeOpened)
{
    OSAL_REQUIRE_SYSCALL_FAULTS();
    int err[2] = {-1, -1};
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child: every netlink socket refused, then the monitor.
        (void)dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDWR);
        (void)dup2(null, STDIN_FILENO);
        (void)dup2(null, STDOUT_FILENO);
        if (!osaltest::FailSyscall(SYS_socket, EACCES, 0, AF_NETLINK)) {
            _exit(98);
        }
        char *const argv[] = {const_cast<char *>(OSAL_UEVENT_MONITOR), nullptr};
        execv(argv[0], argv);
        _exit(97);
    }
    close(err[1]);
    LineReader reader(err[0]);
    const std::string text = reader.Rest(std::chrono::steady_clock::now() + kDeadline);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find("Init: create socket fail"), std::string::npos) << "the library's line: " << text;
    EXPECT_NE(text.find("osal-uevent-monitor: cannot open the kernel uevent socket"), std::string::npos) << text;
}

TEST(UeventMonitorTest, CommandLineExitCodes)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *out;  // expected start of standard output
    };
    const Case cases[] = {
        {{"--version"}, 0, "osal-uevent-monitor " OSAL_EXPECTED_VERSION "\n"},
        {{"-V"}, 0, "osal-uevent-monitor " OSAL_EXPECTED_VERSION "\n"},
        {{"--help"}, 0, "usage: osal-uevent-monitor"},
        {{"--count", "0"}, 2, ""},
        {{"-t", "soon"}, 2, ""},
        {{"--subsystem-match", "net/"}, 2, ""},
        {{"--action", ""}, 2, ""},
        {{"--json", "--property"}, 2, ""},
        {{"--frobnicate"}, 2, ""},
        {{"extra"}, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Monitor m(c.args);
        const std::string out = m.Out().Rest(std::chrono::steady_clock::now() + kDeadline);
        const std::string err = m.Err().Rest(std::chrono::steady_clock::now() + kDeadline);
        EXPECT_EQ(m.Wait(), c.code) << err;
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        if (c.code == 2) {
            EXPECT_NE(err.find("usage: osal-uevent-monitor"), std::string::npos) << err;
        }
    }
}

}  // namespace
