// SPDX-License-Identifier: Apache-2.0
/* Stand-in for the platform's log service.
 *
 * Each line is rendered (platform_log_render.c) into a buffer on the caller's
 * stack (no heap use, so allocation-failure tests see only the library's own
 * allocations) and cut to PLATFORM_LOG_TEXT_MAX bytes, then handed
 * to the installed sink or to the default destination: standard error, and the
 * system log when PLATFORM_LOG_SYSLOG is set. PLATFORM_LOG_LEVEL sets the lowest
 * level the default destination shows (3..6 or debug/info/warning/error).
 * PLATFORM_LOG_SHOW_FMT=1 shows each line's build identifier and format offset,
 * both in hexadecimal, in brackets before the text on the default destination:
 *
 *   12-22 13:02:31.123  4242  4242 W HThread: [0xc4b663c7 0xdc] SetThreadName: ...
 *
 * so that "osal-logfmt decode libosal.so 0xc4b663c7 0xdc" finds the format the
 * line was logged with. Sinks always get both numbers in the record.
 * The variables are read once, at the first line sent to the default destination;
 * each of PLATFORM_LOG_SYSLOG and PLATFORM_LOG_SHOW_FMT is on when set to anything
 * but "" or "0".
 *
 * Nothing here has a destructor, so lines logged from static destructors or
 * during library unload still arrive. */
#define _GNU_SOURCE
#include "platform_log.h"
#include "platform_log_render.h"

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

enum { kLineMax = PLATFORM_LOG_TEXT_MAX + 1 };

/* The levels of a record, as the service numbers them. */
enum { kLevelDebug = 3, kLevelInfo = 4, kLevelWarning = 5, kLevelError = 6 };

/* The sink switch. A log call takes the sink under gSinkMutex and counts
 * itself in gSinkCalls while the sink runs; a switch waits until no call of the
 * old sink is running, and new calls wait while a switch is pending, so a
 * switch is never starved by a steady stream of lines. A sink must not log. */
static pthread_mutex_t gSinkMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gSinkCond = PTHREAD_COND_INITIALIZER;
static PlatformLogSink gSink;  /* guarded by gSinkMutex */
static void *gSinkCtx;         /* guarded by gSinkMutex */
static int gSinkCalls;         /* guarded by gSinkMutex: sink calls running */
static int gSinkSwitching;     /* guarded by gSinkMutex: a switch is waiting */

static pthread_once_t gEnvOnce = PTHREAD_ONCE_INIT;
static int gMinLevel = kLevelDebug;
static int gUseSyslog;
static int gShowFmt;

static int ParseLevel(const char *s)
{
    static const struct {
        const char *name;
        int level;
    } kNames[] = {
        {"debug", kLevelDebug},     {"d", kLevelDebug},
        {"info", kLevelInfo},       {"i", kLevelInfo},
        {"warning", kLevelWarning}, {"warn", kLevelWarning}, {"w", kLevelWarning},
        {"error", kLevelError},     {"e", kLevelError},
    };
    if (s == NULL || *s == '\0') {
        return kLevelDebug;
    }
    if (s[0] >= '0' + kLevelDebug && s[0] <= '0' + kLevelError && s[1] == '\0') {
        return s[0] - '0';
    }
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); i++) {
        if (strcasecmp(s, kNames[i].name) == 0) {
            return kNames[i].level;
        }
    }
    return kLevelDebug;
}

static int IsOn(const char *value)
{
    return value != NULL && *value != '\0' && strcmp(value, "0") != 0;
}

static void ReadEnvironment(void)
{
    gMinLevel = ParseLevel(getenv("PLATFORM_LOG_LEVEL"));
    gUseSyslog = IsOn(getenv("PLATFORM_LOG_SYSLOG"));
    gShowFmt = IsOn(getenv("PLATFORM_LOG_SHOW_FMT"));
}

/* The arguments of one PlatformLogPrint call, taken in the renderer's order. */
typedef struct VaArgs {
    va_list ap;
} VaArgs;

static void FetchVaArg(void *ctx, PlatformLogArgKind kind, PlatformLogArg *arg)
{
    VaArgs *args = (VaArgs *)ctx;
    /* PlatformLogPrint started the list before rendering; the analyzer
     * cannot follow a va_list reached through a pointer. */
    switch (kind) { /* NOLINTBEGIN(clang-analyzer-valist.Uninitialized) */
        case PLATFORM_LOG_ARG_INT:
            arg->i = va_arg(args->ap, int);
            break;
        case PLATFORM_LOG_ARG_UINT:
            arg->u = va_arg(args->ap, unsigned int);
            break;
        case PLATFORM_LOG_ARG_LONG:
            arg->i = va_arg(args->ap, long);
            break;
        case PLATFORM_LOG_ARG_ULONG:
            arg->u = va_arg(args->ap, unsigned long);
            break;
        case PLATFORM_LOG_ARG_LLONG:
            arg->i = va_arg(args->ap, long long);
            break;
        case PLATFORM_LOG_ARG_ULLONG:
            arg->u = va_arg(args->ap, unsigned long long);
            break;
        case PLATFORM_LOG_ARG_INTMAX:
            arg->i = va_arg(args->ap, intmax_t);
            break;
        case PLATFORM_LOG_ARG_UINTMAX:
            arg->u = va_arg(args->ap, uintmax_t);
            break;
        case PLATFORM_LOG_ARG_SSIZE:
            arg->i = va_arg(args->ap, ssize_t);
            break;
        case PLATFORM_LOG_ARG_SIZE:
            arg->u = va_arg(args->ap, size_t);
            break;
        case PLATFORM_LOG_ARG_PTRDIFF:
            arg->i = va_arg(args->ap, ptrdiff_t);
            break;
        case PLATFORM_LOG_ARG_WINT:
            arg->wc = va_arg(args->ap, wint_t);
            break;
        case PLATFORM_LOG_ARG_DOUBLE:
            arg->d = va_arg(args->ap, double);
            break;
        case PLATFORM_LOG_ARG_LDOUBLE:
            arg->ld = va_arg(args->ap, long double);
            break;
        case PLATFORM_LOG_ARG_STRING:
            arg->s = va_arg(args->ap, const char *);
            break;
        case PLATFORM_LOG_ARG_WSTRING:
            arg->ws = va_arg(args->ap, const wchar_t *);
            break;
        case PLATFORM_LOG_ARG_POINTER:
            arg->p = va_arg(args->ap, const void *);
            break;
    } /* NOLINTEND(clang-analyzer-valist.Uninitialized) */
}

static char LevelLetter(int level)
{
    switch (level) {
        case kLevelDebug:
            return 'D';
        case kLevelInfo:
            return 'I';
        case kLevelWarning:
            return 'W';
        case kLevelError:
            return 'E';
        default:
            return '?';
    }
}

static int SyslogPriority(int level)
{
    switch (level) {
        case kLevelDebug:
            return LOG_DEBUG;
        case kLevelInfo:
            return LOG_INFO;
        case kLevelWarning:
            return LOG_WARNING;
        default:
            return LOG_ERR;
    }
}

/* The C library reads the time zone at its first localtime_r, allocating as
 * it does: done when the library is loaded, so that a line logged later from
 * a signal handler (a crash handler's) allocates nothing. */
__attribute__((constructor)) static void ReadTimeZone(void)
{
    tzset();
}

static void WriteDefault(const PlatformLogRecord *record)
{
    pthread_once(&gEnvOnce, ReadEnvironment);
    if (record->level < gMinLevel) {
        return;
    }
    const char *tag = record->tag != NULL ? record->tag : "-";
    struct timespec now = {0, 0};
    (void)clock_gettime(CLOCK_REALTIME, &now); /* a zero time is still a readable line */
    struct tm local;
    memset(&local, 0, sizeof(local));
    (void)localtime_r(&now.tv_sec, &local);
    /* "[0x<build identifier> 0x<format offset>] ", or nothing. */
    char where[32] = "";
    if (gShowFmt) {
        (void)snprintf(where, sizeof(where), "[0x%08x 0x%x] ", record->buildId, record->fmtOffset);
    }
    char line[kLineMax + 160];
    int n = snprintf(line, sizeof(line), "%02d-%02d %02d:%02d:%02d.%03ld %5d %5ld %c %s: %s%s\n",
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     now.tv_nsec / 1000000, (int)getpid(), (long)syscall(SYS_gettid),
                     LevelLetter(record->level), tag, where, record->text);
    if (n > 0) {
        size_t size = (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;
        /* One write per line keeps lines of different threads apart. */
        (void)!write(STDERR_FILENO, line, size);
    }
    if (gUseSyslog) {
        syslog(SyslogPriority(record->level), "%s: %s%s", tag, where, record->text);
    }
}

int PlatformLogPrint(int type, int level, unsigned int domain, const char *tag,
                     unsigned int buildId, unsigned int fmtOffset, const char *fmt, ...)
{
    if (fmt == NULL) {
        return -1;
    }
    char text[kLineMax];
    VaArgs args;
    va_start(args.ap, fmt);
    size_t len = PlatformLogRender(text, sizeof(text), fmt, FetchVaArg, &args);
    va_end(args.ap);

    PlatformLogRecord record = {type, level, domain, tag, buildId, fmtOffset, fmt, text};
    (void)pthread_mutex_lock(&gSinkMutex);
    while (gSinkSwitching) {
        (void)pthread_cond_wait(&gSinkCond, &gSinkMutex);
    }
    PlatformLogSink sink = gSink;
    void *ctx = gSinkCtx;
    if (sink != NULL) {
        gSinkCalls++;
    }
    (void)pthread_mutex_unlock(&gSinkMutex);

    if (sink == NULL) {
        WriteDefault(&record);
    } else {
        sink(ctx, &record);
        (void)pthread_mutex_lock(&gSinkMutex);
        if (--gSinkCalls == 0) {
            (void)pthread_cond_broadcast(&gSinkCond);
        }
        (void)pthread_mutex_unlock(&gSinkMutex);
    }
    return len > (size_t)INT32_MAX ? INT32_MAX : (int)len;
}

void PlatformLogSetSink(PlatformLogSink sink, void *ctx)
{
    (void)pthread_mutex_lock(&gSinkMutex);
    while (gSinkSwitching) {
        (void)pthread_cond_wait(&gSinkCond, &gSinkMutex);
    }
    gSinkSwitching = 1;
    while (gSinkCalls > 0) {
        (void)pthread_cond_wait(&gSinkCond, &gSinkMutex);
    }
    gSink = sink;
    gSinkCtx = ctx;
    gSinkSwitching = 0;
    (void)pthread_cond_broadcast(&gSinkCond);
    (void)pthread_mutex_unlock(&gSinkMutex);
}
