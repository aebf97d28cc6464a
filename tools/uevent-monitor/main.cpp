// SPDX-License-Identifier: Apache-2.0
// osal-uevent-monitor: prints kernel device events (uevents) as they arrive,
// filtered by subsystem and action, as header lines, with their properties,
// or as JSON lines; reports events the kernel dropped. Built on the library's
// public API only.
//
//   osal-uevent-monitor [--subsystem-match SUBSYSTEM[/DEVTYPE]]... [--action ACTION]...
//                       [--property | --json] [--count N] [--timeout SECONDS]
//
// Exit status: 0 done (COUNT events, SECONDS passed, or SIGINT/SIGTERM);
// 1 the kernel uevent socket could not be opened or waiting on it failed;
// 2 wrong usage.
#include <getopt.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_text.h"
#include "osal/uevent.h"

#ifndef OSAL_VERSION
#error "OSAL_VERSION (the project's version) must be defined by the build"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSocket = 1;
constexpr int kExitUsage = 2;

// How long an overflow waits for the next event, which tells how many were
// lost, before it is reported without the number.
constexpr int kLossReportDelayMs = 2000;

volatile sig_atomic_t gStop = 0;

void OnSignal(int)
{
    gStop = 1;
}

const char kUsage[] =
    "usage: osal-uevent-monitor [OPTION]...\n"
    "Prints each kernel uevent as it arrives: its header line \"action@devpath\"\n"
    "and its subsystem, by default.\n"
    "\n"
    "  -s, --subsystem-match SUBSYSTEM[/DEVTYPE]\n"
    "                        only events of this subsystem (and device type);\n"
    "                        repeatable: an event matching any one is shown\n"
    "  -a, --action ACTION   only events of this action (add, remove, change,\n"
    "                        ...); repeatable\n"
    "  -p, --property        also each KEY=VALUE line, then an empty line\n"
    "  -j, --json            one JSON object per line and event, with the\n"
    "                        message's exact bytes in \"raw\"\n"
    "  -n, --count N         stop after N events shown\n"
    "  -t, --timeout SECONDS stop after SECONDS (fractions allowed)\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "\n"
    "Events the kernel dropped because the socket's buffer overflowed are\n"
    "reported on standard error, one line per overflow, with their number\n"
    "where the SEQNUM of the events around them tells it; the monitor goes on.\n"
    "Listening needs no rights; to make the kernel send an event (as root):\n"
    "  echo change > /sys/devices/virtual/net/lo/uevent\n"
    "\n"
    "exit status: 0 done; 1 the kernel uevent socket could not be opened or\n"
    "             waiting on it failed; 2 wrong usage.\n";

int UsageError(const std::string &message)
{
    std::fprintf(stderr, "osal-uevent-monitor: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

double Now()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One event: the header, then KEY=VALUE fields, NUL-separated.
struct Event {
    std::string_view raw;
    std::string_view header;
    std::vector<std::pair<std::string_view, std::string_view>> properties;

    std::string_view Get(std::string_view key) const
    {
        for (const auto &p : properties) {
            if (p.first == key) {
                return p.second;
            }
        }
        return {};
    }
};

Event ParseEvent(std::string_view raw)
{
    Event event;
    event.raw = raw;
    size_t start = 0;
    bool first = true;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string_view::npos) {
            end = raw.size();
        }
        const std::string_view field = raw.substr(start, end - start);
        start = end + 1;
        if (first) {
            event.header = field;
            first = false;
            continue;
        }
        if (field.empty()) {
            continue;
        }
        const size_t eq = field.find('=');
        event.properties.emplace_back(field.substr(0, eq),
                                      eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1));
    }
    return event;
}

// A filter entry: SUBSYSTEM, or SUBSYSTEM/DEVTYPE.
struct SubsystemMatch {
    std::string subsystem;
    std::string devtype;  // empty: any
};

struct Options {
    std::vector<SubsystemMatch> subsystems;
    std::vector<std::string> actions;
    bool properties = false;
    bool json = false;
    long count = 0;      // 0: no limit
    double seconds = 0;  // 0: no limit
};

bool Matches(const Options &options, const Event &event)
{
    bool subsystemOk = options.subsystems.empty();
    for (const SubsystemMatch &m : options.subsystems) {
        if (event.Get("SUBSYSTEM") == m.subsystem && (m.devtype.empty() || event.Get("DEVTYPE") == m.devtype)) {
            subsystemOk = true;
            break;
        }
    }
    bool actionOk = options.actions.empty();
    for (const std::string &a : options.actions) {
        if (event.Get("ACTION") == a) {
            actionOk = true;
            break;
        }
    }
    return subsystemOk && actionOk;
}

// `text` with bytes a terminal would act on (controls, C1 controls, bytes
// that are not UTF-8) and '\\' as \xNN.
std::string Printable(std::string_view text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = osal::tools::Utf8SequenceLength(text, i);
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (n == 0 || c1 || c < 0x20 || c == 0x7f || c == '\\') {
            char hex[8];
            (void)std::snprintf(hex, sizeof(hex), "\\x%02x", c);  // always fits
            out += hex;
            i++;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

void PrintEvent(const Options &options, const Event &event, bool cut)
{
    std::string out;
    if (options.json) {
        out = "{\"header\":" + osal::tools::JsonString(event.header);
        for (const char *key : {"ACTION", "DEVPATH", "SUBSYSTEM", "DEVTYPE", "SEQNUM"}) {
            std::string name = key;
            for (char &c : name) {
                c = static_cast<char>(c - 'A' + 'a');
            }
            const std::string_view value = event.Get(key);
            out += ",\"" + name + "\":" + (value.data() != nullptr ? osal::tools::JsonString(value) : "null");
        }
        out += ",\"properties\":{";
        bool first = true;
        for (const auto &p : event.properties) {
            out += (first ? "" : ",") + osal::tools::JsonString(p.first) + ":" + osal::tools::JsonString(p.second);
            first = false;
        }
        out += "},\"raw\":" + osal::tools::JsonString(event.raw) + ",\"truncated\":" + (cut ? "true" : "false") +
               "}\n";
    } else {
        out = Printable(event.header);
        const std::string_view subsystem = event.Get("SUBSYSTEM");
        const std::string_view devtype = event.Get("DEVTYPE");
        if (!subsystem.empty()) {
            out += " (" + Printable(subsystem) + (devtype.empty() ? "" : "/" + Printable(devtype)) + ")";
        }
        out += cut ? " (cut to " + std::to_string(event.raw.size()) + " bytes)\n" : "\n";
        if (options.properties) {
            for (const auto &p : event.properties) {
                out += Printable(p.first) + "=" + Printable(p.second) + "\n";
            }
            out += "\n";
        }
    }
    (void)std::fwrite(out.data(), 1, out.size(), stdout);  // checked by the flush
    (void)std::fflush(stdout);
}

bool ParseCount(const char *text, long *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 0) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseSeconds(const char *text, double *out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v > 0) || !std::isfinite(v) || v > 1e8) {
        return false;
    }
    *out = v;
    return true;
}

// Parses the command line; false with `*status` set when the run ends here.
bool ParseOptions(int argc, char **argv, Options *options, int *status)
{
    static const option kLong[] = {
        {"subsystem-match", required_argument, nullptr, 's'},
        {"action", required_argument, nullptr, 'a'},
        {"property", no_argument, nullptr, 'p'},
        {"json", no_argument, nullptr, 'j'},
        {"count", required_argument, nullptr, 'n'},
        {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int opt = 0;
    while ((opt = getopt_long(argc, argv, "s:a:pjn:t:hV", kLong, nullptr)) != -1) {
        switch (opt) {
            case 's': {
                const std::string value = optarg;
                const size_t slash = value.find('/');
                SubsystemMatch m{value.substr(0, slash), slash == std::string::npos ? "" : value.substr(slash + 1)};
                if (m.subsystem.empty() || (slash != std::string::npos && m.devtype.empty())) {
                    *status = UsageError("--subsystem-match wants SUBSYSTEM or SUBSYSTEM/DEVTYPE, not \"" + value + "\"");
                    return false;
                }
                options->subsystems.push_back(m);
                break;
            }
            case 'a':
                if (*optarg == '\0') {
                    *status = UsageError("--action wants an action, such as add, remove or change");
                    return false;
                }
                options->actions.emplace_back(optarg);
                break;
            case 'p':
                options->properties = true;
                break;
            case 'j':
                options->json = true;
                break;
            case 'n':
                if (!ParseCount(optarg, &options->count)) {
                    *status = UsageError(std::string("--count wants a positive count, not \"") + optarg + "\"");
                    return false;
                }
                break;
            case 't':
                if (!ParseSeconds(optarg, &options->seconds)) {
                    *status = UsageError(std::string("--timeout wants a positive number of seconds, not \"") + optarg +
                                         "\"");
                    return false;
                }
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                *status = kExitOk;
                return false;
            case 'V':
                std::printf("osal-uevent-monitor %s\n", OSAL_VERSION);
                *status = kExitOk;
                return false;
            default: {
                const std::string bad =
                    optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]);
                *status = UsageError("unknown option or missing value: '" + bad + "'");
                return false;
            }
        }
    }
    if (optind != argc) {
        *status = UsageError(std::string("unexpected argument '") + argv[optind] + "'");
        return false;
    }
    if (options->properties && options->json) {
        *status = UsageError("--property and --json exclude each other (JSON has the properties)");
        return false;
    }
    return true;
}

bool ParseSeqnum(std::string_view text, uint64_t *value);

// The kernel's count of events sent so far, or 0.
uint64_t KernelSeqnum()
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
    uint64_t v = 0;
    return read && ParseSeqnum(digits, &v) ? v : 0;
}

bool ParseSeqnum(std::string_view text, uint64_t *value)
{
    if (text.empty() || text.size() > 19) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// The kernel's count of events it dropped on the socket `fd` for want of
// room, or -1 where it cannot be read.
long long SocketDrops(int fd)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 ? info[SK_MEMINFO_DROPS] : -1;
}

// Loss bookkeeping: an overflow the socket reported, and the SEQNUM of the
// last kernel event, whose successor tells how many were lost. The socket's
// drop count tells an overflow whose mark the library's receive took (the
// mark can arrive between our poll and that receive) from a gap the kernel
// never sent to this socket.
class LossTracker {
public:
    explicit LossTracker(int fd) : mFd(fd), mDrops(SocketDrops(fd)) {}

    void Overflowed()
    {
        if (!mPending) {
            mPending = true;
            mSeqAtOverflow = KernelSeqnum();
            mSince = Now();
        }
        (void)DropsRose();  // those drops are this overflow's
    }

    bool Pending() const { return mPending; }
    double Since() const { return mSince; }

    // Every received kernel event, shown or not.
    void Received(const Event &event)
    {
        uint64_t seq = 0;
        if (!ParseSeqnum(event.Get("SEQNUM"), &seq)) {
            return;
        }
        if (mHaveLast && seq > mLast + 1) {
            const bool dropped = DropsRose();  // an overflow whose mark we did not see
            Report(seq - mLast - 1, mLast + 1, seq - 1, mPending || dropped);
        }
        mLast = seq;
        mHaveLast = true;
    }

    // The socket has nothing more for now: what an overflow lost is either
    // known from the kernel's count at that moment, or not at all.
    void Settle()
    {
        if (!mPending) {
            return;
        }
        if (mHaveLast && mSeqAtOverflow > mLast) {
            const uint64_t lost = mSeqAtOverflow - mLast;
            mLast = mSeqAtOverflow;  // those are accounted for
            Report(lost, mSeqAtOverflow - lost + 1, mSeqAtOverflow, true);
        } else {
            std::fprintf(stderr, "osal-uevent-monitor: events lost: the receive buffer overflowed "
                                 "(how many is not known)\n");
            mPending = false;
        }
    }

private:
    // One line for `lost` events; `overflowed`: the socket dropped them.
    // Settles a pending overflow.
    void Report(uint64_t lost, uint64_t from, uint64_t to, bool overflowed)
    {
        std::fprintf(stderr, "osal-uevent-monitor: %llu event%s lost (SEQNUM %llu to %llu)%s\n",
                     static_cast<unsigned long long>(lost), lost == 1 ? "" : "s",
                     static_cast<unsigned long long>(from), static_cast<unsigned long long>(to),
                     overflowed ? ": the receive buffer overflowed" : ": missing between two events");
        mPending = false;
    }

    // Whether the socket's drop count rose since it was last read.
    bool DropsRose()
    {
        const long long drops = SocketDrops(mFd);
        const bool rose = mDrops >= 0 && drops > mDrops;
        mDrops = drops;
        return rose;
    }

    int mFd;
    long long mDrops;  // the socket's drop count when last read; -1: unknown
    bool mPending = false;
    uint64_t mSeqAtOverflow = 0;
    double mSince = 0;
    bool mHaveLast = false;
    uint64_t mLast = 0;
};

// The socket's pending error, taken before the library's receive would
// consume it unseen. Taken with a receive that peeks and never waits, not with
// getsockopt(SO_ERROR): the kernel keeps an overflowed socket closed to new
// events until a receive finds its queue empty, and with only the error
// pending no receive of ours would follow.
bool TakeOverflow(int fd)
{
    char byte = 0;
    return recv(fd, &byte, sizeof(byte), MSG_PEEK | MSG_DONTWAIT) < 0 && errno == ENOBUFS;
}

int Monitor(const Options &options)
{
    // No SA_RESTART: a signal ends a wait, in our poll or in UeventNextEvent.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    (void)sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGALRM}) {
        (void)sigaction(sig, &sa, nullptr);  // cannot fail for these signals
    }
    if (!UeventInit()) {
        std::fprintf(stderr, "osal-uevent-monitor: cannot open the kernel uevent socket (see the log line above)\n");
        return kExitSocket;
    }
    const int fd = UeventGetFd();
    const double deadline = options.seconds > 0 ? Now() + options.seconds : 0;
    if (options.seconds > 0) {
        // Also ends a UeventNextEvent that waits on after a datagram it dropped.
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(options.seconds);
        const auto usec = static_cast<suseconds_t>((options.seconds - std::floor(options.seconds)) * 1e6) + 1;
        timer.it_value.tv_usec = usec < 1000000 ? usec : 999999;
        (void)setitimer(ITIMER_REAL, &timer, nullptr);  // valid values: cannot fail
    }

    static char buffer[16384];
    LossTracker loss(fd);
    long shown = 0;
    while (gStop == 0 && (options.count == 0 || shown < options.count)) {
        int timeout = -1;
        if (deadline > 0) {
            const double left = deadline - Now();
            if (left <= 0) {
                break;
            }
            timeout = static_cast<int>(std::ceil(left * 1000));
        }
        if (loss.Pending()) {
            const int wait = static_cast<int>(std::ceil((loss.Since() - Now()) * 1000)) + kLossReportDelayMs;
            timeout = timeout < 0 || wait < timeout ? (wait > 0 ? wait : 0) : timeout;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            std::fprintf(stderr, "osal-uevent-monitor: poll: %s\n", std::strerror(errno));
            return kExitSocket;
        }
        if (ready == 0) {
            if (loss.Pending() && Now() - loss.Since() >= kLossReportDelayMs / 1000.0) {
                loss.Settle();
            }
            continue;
        }
        if ((pfd.revents & POLLERR) != 0 && TakeOverflow(fd)) {
            loss.Overflowed();
        }
        if ((pfd.revents & POLLIN) == 0) {
            continue;
        }
        const int n = UeventNextEvent(buffer, sizeof(buffer));
        if (n <= 0) {
            if (gStop != 0) {
                break;
            }
            std::fprintf(stderr, "osal-uevent-monitor: waiting for events failed\n");
            return kExitSocket;
        }
        const Event event = ParseEvent(std::string_view(buffer, static_cast<size_t>(n)));
        loss.Received(event);
        if (Matches(options, event)) {
            PrintEvent(options, event, n == static_cast<int>(sizeof(buffer)));
            shown++;
        }
    }
    if (loss.Pending()) {
        loss.Settle();
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        Options options;
        int status = kExitOk;
        if (!ParseOptions(argc, argv, &options, &status)) {
            return status;
        }
        return Monitor(options);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "osal-uevent-monitor: out of memory\n");
        return kExitSocket;
    }
}
