// SPDX-License-Identifier: Apache-2.0
// Preloaded (LD_PRELOAD) into a program by a test: each poll first sleeps for
// OSAL_TEST_POLL_DELAY_MS milliseconds, then polls as asked. A signal ends the
// sleep early, and the poll then begins after it: as when the program is
// preempted after it last looked at what its signal handler sets and before
// its wait began, which the test could not otherwise bring about at will.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <time.h>

typedef int (*PollFn)(struct pollfd *, nfds_t, int);
typedef int (*PollChkFn)(struct pollfd *, nfds_t, int, size_t);

// The program that preloads this waits on one thread: no lock needed.
static void Delay(void)
{
    static long delayMs = -1;
    if (delayMs < 0) {
        const char *text = getenv("OSAL_TEST_POLL_DELAY_MS");
        delayMs = text != NULL ? strtol(text, NULL, 10) : 0;
        delayMs = delayMs > 0 ? delayMs : 0;
    }
    if (delayMs > 0) {
        const struct timespec t = {delayMs / 1000, (delayMs % 1000) * 1000000L};
        (void)nanosleep(&t, NULL);
    }
}

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    static PollFn next;
    if (next == NULL) {
        next = (PollFn)dlsym(RTLD_NEXT, "poll");
    }
    Delay();
    return next(fds, n, timeout);
}

// What poll becomes where the C library checks buffer sizes (_FORTIFY_SOURCE).
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t size)
{
    static PollChkFn next;
    if (next == NULL) {
        next = (PollChkFn)dlsym(RTLD_NEXT, "__poll_chk");
    }
    Delay();
    return next(fds, n, timeout, size);
}
