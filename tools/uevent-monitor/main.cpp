// SPDX-License-Identifier: Apache-2.0
// osal-uevent-monitor: prints kernel device events (uevents) as they arrive,
// filtered by subsystem and action, as header lines, with their properties,
// or as JSON lines; reports events the kernel dropped. Built on the library's
// public API only. This file reads the command line and runs the loop; the
// event source, the loss accounting and the output have files of their own.
//
//   osal-uevent-monitor [--subsystem-match SUBSYSTEM[/DEVTYPE]]... [--action ACTION]...
//                       [--property | --json] [--count N] [--timeout SECONDS]
//
// Exit status: 0 done (COUNT events, SECONDS passed, or SIGINT/SIGTERM);
// 1 the kernel uevent socket could not be opened or waiting on it failed;
// 2 wrong usage; 3 the output could not be written.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "event.h"
#include "loss.h"
#include "output.h"
#include "source.h"

#ifndef OSAL_VERSION
#error "OSAL_VERSION (the project's version) must be defined by the build"
#endif

namespace {

using osal::monitor::EventSource;
using osal::monitor::Filter;
using osal::monitor::LossReport;
using osal::monitor::Session;
using osal::monitor::Style;

constexpr int kExitOk = 0;
constexpr int kExitSocket = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWrite = 3;

// How long a loss waits for the next event, whose SEQNUM bounds the hint,
// before it is reported with the kernel's count of events sent.
constexpr double kLossReportDelay = 2.0;

// Room for any kernel uevent: the library takes a datagram whole up to 8 KiB,
// more than the kernel puts in one.
constexpr int kEventBuffer = 8192;

volatile sig_atomic_t gStop = 0;
// The signal pipe's end that OnSignal writes to, or -1. A signal between the
// loop's look at gStop and its wait would otherwise end nothing: the wait
// began after the signal, and on a quiet device no event ends it.
int gWakeWrite = -1;

void OnSignal(int)
{
    gStop = 1;
    if (gWakeWrite >= 0) {
        const int saved = errno;
        (void)!write(gWakeWrite, "", 1);  // full (a signal before): already readable
        errno = saved;
    }
}

const char kUsage[] =
    "usage: osal-uevent-monitor [OPTION]...\n"
    "Prints each kernel uevent as it arrives: the time it was received, its\n"
    "header line \"action@devpath\" and its subsystem, by default.\n"
    "\n"
    "  -s, --subsystem-match SUBSYSTEM[/DEVTYPE]\n"
    "                        only events of this subsystem (and device type);\n"
    "                        repeatable: an event matching any one is shown\n"
    "  -a, --action ACTION   only events of this action (add, remove, change,\n"
    "                        move, online, offline, bind, unbind); repeatable\n"
    "  -p, --property        also each KEY=VALUE line, then an empty line\n"
    "  -j, --json            one JSON object per line and event, with the\n"
    "                        message's exact bytes in \"raw\"\n"
    "  -n, --count N         stop after N events shown\n"
    "  -t, --timeout SECONDS stop after SECONDS (fractions allowed)\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "\n"
    "Once the socket listens, the line \"osal-uevent-monitor: listening\" goes\n"
    "to standard error: events sent after it are received. Events the kernel\n"
    "dropped because the socket's buffer overflowed are reported there too,\n"
    "with the kernel's count of them; the monitor goes on.\n"
    "Listening needs no rights; to make the kernel send an event (as root):\n"
    "  echo change > /sys/devices/virtual/net/lo/uevent\n"
    "\n"
    "exit status: 0 done; 1 the kernel uevent socket could not be opened or\n"
    "             waiting on it failed; 2 wrong usage; 3 the output could not\n"
    "             be written.\n";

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

struct Options {
    Filter filter;
    bool properties = false;
    bool json = false;
    long count = 0;      // 0: no limit
    double seconds = 0;  // 0: no limit
};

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

// At most 10^8 s (about three years): beyond that no one waits.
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

std::string KnownActions()
{
    std::string list;
    for (const char *action : osal::monitor::kActions) {
        list += (list.empty() ? "" : ", ") + std::string(action);
    }
    return list;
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
                osal::monitor::SubsystemMatch m{value.substr(0, slash),
                                                slash == std::string::npos ? "" : value.substr(slash + 1)};
                if (m.subsystem.empty() || (slash != std::string::npos && m.devtype.empty())) {
                    *status = UsageError("--subsystem-match wants SUBSYSTEM or SUBSYSTEM/DEVTYPE, not \"" + value + "\"");
                    return false;
                }
                options->filter.subsystems.push_back(m);
                break;
            }
            case 'a':
                if (!osal::monitor::IsKnownAction(optarg)) {
                    *status = UsageError("--action wants one of " + KnownActions() + ", not \"" + optarg + "\"");
                    return false;
                }
                options->filter.actions.emplace_back(optarg);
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
                    *status = UsageError(std::string("--timeout wants a positive number of seconds, at most "
                                                     "100000000, not \"") +
                                         optarg + "\"");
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

void ReportLoss(const LossReport &report)
{
    std::fprintf(stderr, "osal-uevent-monitor: %s\n", osal::monitor::FormatLoss(report).c_str());
}

// `seconds` as a poll timeout in milliseconds, rounded up and capped at the
// largest an int holds (a longer wait is waited in several).
int TimeoutMs(double seconds)
{
    const double ms = std::ceil(seconds * 1000);
    return ms <= 0 ? 0 : ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Writes `text` to standard output now; false with errno set when it failed.
bool Write(const std::string &text)
{
    errno = 0;
    const size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || n != text.size()) {
        errno = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

int Monitor(const Options &options)
{
    // No SA_RESTART: a signal ends a wait, in our poll or in UeventNextEvent,
    // and the signal pipe ends a poll that begins after it (a receive that
    // UeventNextEvent begins after it, on a datagram it drops, still waits
    // for the next event).
    int wake[2] = {-1, -1};
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        gWakeWrite = wake[1];
    }  // else (no descriptors left) the socket's next event ends that wait
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    (void)sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGALRM}) {
        (void)sigaction(sig, &sa, nullptr);  // cannot fail for these signals
    }
    EventSource source;
    source.WakeOn(wake[0]);
    if (!source.Open()) {
        std::fprintf(stderr, "osal-uevent-monitor: cannot open the kernel uevent socket (see the log line above)\n");
        return kExitSocket;
    }
    // The socket is new: nothing was dropped on it before, and the library
    // counts only the marks of this socket.
    Session session(options.filter, osal::monitor::LossCounters{0, 0});
    std::fprintf(stderr, "osal-uevent-monitor: listening (receive buffer %d KiB)\n", source.ReceiveBuffer() / 1024);
    const double deadline = options.seconds > 0 ? Now() + options.seconds : 0;
    if (options.seconds > 0) {
        // Also ends a UeventNextEvent that waits on after a datagram it dropped.
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(options.seconds);
        const auto usec = static_cast<suseconds_t>((options.seconds - std::floor(options.seconds)) * 1e6) + 1;
        timer.it_value.tv_usec = usec < 1000000 ? usec : 999999;
        (void)setitimer(ITIMER_REAL, &timer, nullptr);  // valid values: cannot fail
    }
    const Style style = options.json ? Style::kJson : options.properties ? Style::kProperties : Style::kHeader;

    static char buffer[kEventBuffer];
    long shown = 0;
    double lossSince = -1;  // when the pending loss was first seen
    while (gStop == 0 && (options.count == 0 || shown < options.count)) {
        const double now = Now();
        if (session.Loss().Pending() && lossSince < 0) {
            lossSince = now;
        }
        if (lossSince >= 0 && now - lossSince >= kLossReportDelay) {
            if (const auto report = session.Loss().Settle(source.Counters(), EventSource::KernelSeqnum())) {
                ReportLoss(*report);
            }
            lossSince = -1;
        }
        int timeout = -1;
        if (deadline > 0) {
            if (deadline - now <= 0) {
                break;
            }
            timeout = TimeoutMs(deadline - now);
        }
        if (lossSince >= 0) {
            const int wait = TimeoutMs(lossSince + kLossReportDelay - now);
            timeout = timeout < 0 || wait < timeout ? wait : timeout;
        }
        int length = 0;
        int64_t receivedUs = 0;
        const EventSource::Got got = source.Next(buffer, sizeof(buffer), timeout, &length, &receivedUs);
        if (got == EventSource::Got::kFailed) {
            if (gStop != 0 || errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "osal-uevent-monitor: waiting for events failed: %s\n", std::strerror(errno));
            return kExitSocket;
        }
        if (got == EventSource::Got::kNothing) {
            session.Loss().Observe(source.Counters());
            continue;
        }
        const Session::Step step = session.Take(std::string_view(buffer, static_cast<size_t>(length)), source.Counters());
        if (step.loss) {
            ReportLoss(*step.loss);
            lossSince = -1;
        }
        if (step.shown) {
            if (!Write(osal::monitor::FormatEvent(style, step.event, receivedUs))) {
                std::fprintf(stderr, "osal-uevent-monitor: cannot write the output: %s\n", std::strerror(errno));
                return kExitWrite;
            }
            shown++;
        }
    }
    if (const auto report = session.Loss().Settle(source.Counters(), EventSource::KernelSeqnum())) {
        ReportLoss(*report);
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
