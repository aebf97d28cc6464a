// SPDX-License-Identifier: Apache-2.0
// uevent-monitor: prints kernel device events (uevents) as they arrive, one
// block per event: the "action@devpath" header, then one KEY=VALUE line per
// field, then an empty line. Built on the library's public API only.
//
//   uevent-monitor [-n COUNT] [-t SECONDS]
//
// Ends after COUNT events, after SECONDS, or on SIGINT/SIGTERM (exit 0); exits
// 1 when the kernel uevent socket cannot be opened, 2 on a usage error. The
// library's own log lines go to standard error.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "osal/uevent.h"

namespace {

volatile sig_atomic_t gStop = 0;

void OnSignal(int)
{
    gStop = 1;
}

void Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: uevent-monitor [-n COUNT] [-t SECONDS]\n"
                 "  -n COUNT    stop after COUNT events\n"
                 "  -t SECONDS  stop after SECONDS (fractions allowed)\n"
                 "Prints each kernel uevent as a block: the action@devpath header, then\n"
                 "one KEY=VALUE line per field. Needs no rights to listen; to make the\n"
                 "kernel send one (as root): echo change > /sys/devices/virtual/net/lo/uevent\n");
}

double Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes `field` with bytes a terminal would act on shown as \xNN.
void PrintField(const char *field, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            std::printf("\\x%02x", c);
        } else {
            std::putchar(c);
        }
    }
    std::putchar('\n');
}

// A message is NUL-separated fields: the header first, then KEY=VALUE.
void PrintEvent(const char *msg, int length, bool cut)
{
    size_t start = 0;
    const auto end = static_cast<size_t>(length);
    while (start < end) {
        const void *nul = std::memchr(msg + start, '\0', end - start);
        const size_t stop = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - msg) : end;
        if (stop > start) {
            PrintField(msg + start, stop - start);
        }
        start = stop + 1;
    }
    if (cut) {
        std::printf("(cut to %d bytes)\n", length);
    }
    std::putchar('\n');
    std::fflush(stdout);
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

}  // namespace

int main(int argc, char **argv)
{
    long count = 0;       // 0: no limit
    double seconds = 0;   // 0: no limit
    int opt;
    while ((opt = getopt(argc, argv, "n:t:h")) != -1) {
        switch (opt) {
            case 'n':
                if (!ParseCount(optarg, &count)) {
                    std::fprintf(stderr, "uevent-monitor: -n wants a positive count, not \"%s\"\n", optarg);
                    return 2;
                }
                break;
            case 't':
                if (!ParseSeconds(optarg, &seconds)) {
                    std::fprintf(stderr, "uevent-monitor: -t wants a positive number of seconds, not \"%s\"\n",
                                 optarg);
                    return 2;
                }
                break;
            case 'h':
                Usage(stdout);
                return 0;
            default:
                Usage(stderr);
                return 2;
        }
    }
    if (optind != argc) {
        Usage(stderr);
        return 2;
    }

    // No SA_RESTART: a signal ends a wait, in our poll or in UeventNextEvent.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);

    if (!UeventInit()) {
        std::fprintf(stderr, "uevent-monitor: cannot open the kernel uevent socket (see the log line above)\n");
        return 1;
    }
    const int fd = UeventGetFd();
    const double deadline = seconds > 0 ? Now() + seconds : 0;
    if (seconds > 0) {
        // Also ends a UeventNextEvent that waits on after a datagram it dropped.
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(seconds);
        const auto usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6) + 1;
        timer.it_value.tv_usec = usec < 1000000 ? usec : 999999;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }

    static char buffer[16384];
    long seen = 0;
    while (gStop == 0 && (count == 0 || seen < count)) {
        int timeout = -1;
        if (deadline > 0) {
            const double left = deadline - Now();
            if (left <= 0) {
                break;
            }
            timeout = static_cast<int>(std::ceil(left * 1000));
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            std::fprintf(stderr, "uevent-monitor: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (ready == 0) {
            continue;  // the deadline is checked above
        }
        if ((pfd.revents & POLLIN) == 0) {
            int err = 0;
            socklen_t length = sizeof(err);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == ENOBUFS) {
                std::fprintf(stderr, "uevent-monitor: events were lost: the receive buffer overflowed\n");
            }
            continue;
        }
        const int n = UeventNextEvent(buffer, sizeof(buffer));
        if (n > 0) {
            PrintEvent(buffer, n, n == static_cast<int>(sizeof(buffer)));
            seen++;
        } else if (gStop == 0) {
            std::fprintf(stderr, "uevent-monitor: waiting for events failed\n");
            return 1;
        }
    }
    return 0;
}
