// SPDX-License-Identifier: Apache-2.0
/* Stand-in for the platform's log service.
 *
 * Each line is rendered into a buffer on the caller's stack (no heap use, so
 * allocation-failure tests see only the library's own allocations), then handed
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

#include <ctype.h>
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

enum { kLineMax = 4096, kPieceMax = 64 };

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
static int gMinLevel = 3;
static int gUseSyslog;
static int gShowFmt;

static int ParseLevel(const char *s)
{
    static const struct {
        const char *name;
        int level;
    } kNames[] = {{"debug", 3}, {"d", 3}, {"info", 4}, {"i", 4}, {"warning", 5},
                  {"warn", 5},  {"w", 5}, {"error", 6}, {"e", 6}};
    if (s == NULL || *s == '\0') {
        return 3;
    }
    if (s[0] >= '3' && s[0] <= '6' && s[1] == '\0') {
        return s[0] - '0';
    }
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); i++) {
        if (strcasecmp(s, kNames[i].name) == 0) {
            return kNames[i].level;
        }
    }
    return 3;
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

/* Appends up to what fits; `*len` counts the full length, fitting or not. */
static void Append(char *out, size_t cap, size_t *len, const char *text, size_t n)
{
    if (*len + 1 < cap) {
        size_t room = cap - 1 - *len;
        memcpy(out + *len, text, n < room ? n : room);
    }
    *len += n;
}

/* Formats one conversion with the C library into the output. */
static void AppendFormatted(char *out, size_t cap, size_t *len, const char *piece, ...)
{
    char *dst = out + (*len < cap ? *len : cap);
    size_t room = *len < cap ? cap - *len : 0;
    va_list ap;
    va_start(ap, piece);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    int n = vsnprintf(dst, room, piece, ap);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    va_end(ap);
    if (n > 0) {
        *len += (size_t)n;
    }
}

/* Renders `fmt` as printf would, with "{public}"/"{private}" (any "{...}"
 * right after "%") removed, a NULL string shown as "(null)", and "%n" ignored.
 * Returns the full length; `out` holds what fits, terminated. */
static size_t Render(char *out, size_t cap, const char *fmt, va_list ap)
{
    size_t len = 0;
    const char *p = fmt;
    while (*p != '\0') {
        const char *pct = strchr(p, '%');
        if (pct == NULL) {
            Append(out, cap, &len, p, strlen(p));
            break;
        }
        Append(out, cap, &len, p, (size_t)(pct - p));
        p = pct + 1;
        if (*p == '%') {
            Append(out, cap, &len, "%", 1);
            p++;
            continue;
        }
        if (*p == '{') {
            const char *close = strchr(p, '}');
            if (close != NULL) {
                p = close + 1;
            }
        }
        /* Build "%<flags><width><.precision><length><conv>" with '*' resolved. */
        char piece[kPieceMax];
        size_t s = 0;
        piece[s++] = '%';
        while (*p != '\0' && strchr("-+ #0'", *p) != NULL && s < kPieceMax - 24) {
            piece[s++] = *p++;
        }
        if (*p == '*') {
            s += (size_t)snprintf(piece + s, kPieceMax - s, "%d", va_arg(ap, int));
            p++;
        } else {
            while (isdigit((unsigned char)*p) && s < kPieceMax - 24) {
                piece[s++] = *p++;
            }
        }
        if (*p == '.') {
            piece[s++] = *p++;
            if (*p == '*') {
                s += (size_t)snprintf(piece + s, kPieceMax - s, "%d", va_arg(ap, int));
                p++;
            } else {
                while (isdigit((unsigned char)*p) && s < kPieceMax - 8) {
                    piece[s++] = *p++;
                }
            }
        }
        char length[3] = {0};
        size_t l = 0;
        while (*p != '\0' && strchr("hljztLq", *p) != NULL && l < 2) {
            length[l++] = *p;
            piece[s++] = *p++;
        }
        char conv = *p;
        if (conv == '\0') {
            break;
        }
        p++;
        piece[s++] = conv;
        piece[s] = '\0';
        int isLong = strcmp(length, "l") == 0;
        int isLongLong = strcmp(length, "ll") == 0 || strcmp(length, "q") == 0;
        /* The va_arg type follows the length modifier; on LP64 several of them
         * are one type (long, intmax_t, ssize_t, ptrdiff_t), so branches that
         * differ elsewhere look alike here. */
        switch (conv) {  /* NOLINTBEGIN(bugprone-branch-clone) */
            case 'd':
            case 'i':
                if (isLongLong) {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, long long));
                } else if (isLong) {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, long));
                } else if (length[0] == 'j') {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, intmax_t));
                } else if (length[0] == 'z') {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, ssize_t));
                } else if (length[0] == 't') {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, ptrdiff_t));
                } else {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, int));
                }
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (isLongLong) {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, unsigned long long));
                } else if (isLong) {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, unsigned long));
                } else if (length[0] == 'j') {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, uintmax_t));
                } else if (length[0] == 'z') {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, size_t));
                } else if (length[0] == 't') {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, ptrdiff_t));
                } else {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, unsigned int));
                }
                break;
            case 'c':
                if (isLong) {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, wint_t));
                } else {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, int));
                }
                break;
            case 's':
                if (isLong) {
                    const wchar_t *ws = va_arg(ap, const wchar_t *);
                    if (ws == NULL) {
                        piece[s - 2] = 's';
                        piece[s - 1] = '\0';
                        AppendFormatted(out, cap, &len, piece, "(null)");
                    } else {
                        AppendFormatted(out, cap, &len, piece, ws);
                    }
                } else {
                    const char *str = va_arg(ap, const char *);
                    AppendFormatted(out, cap, &len, piece, str != NULL ? str : "(null)");
                }
                break;
            case 'p':
                AppendFormatted(out, cap, &len, piece, va_arg(ap, void *));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length[0] == 'L') {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, long double));
                } else {
                    AppendFormatted(out, cap, &len, piece, va_arg(ap, double));
                }
                break;
            case 'n':
                (void)va_arg(ap, void *); /* never written through */
                break;
            default:
                /* Not a conversion: show it as written. */
                Append(out, cap, &len, piece, s);
                break;
        }  /* NOLINTEND(bugprone-branch-clone) */
    }
    if (cap > 0) {
        out[len < cap ? len : cap - 1] = '\0';
    }
    return len;
}

static char LevelLetter(int level)
{
    switch (level) {
        case 3:
            return 'D';
        case 4:
            return 'I';
        case 5:
            return 'W';
        case 6:
            return 'E';
        default:
            return '?';
    }
}

static int SyslogPriority(int level)
{
    switch (level) {
        case 3:
            return LOG_DEBUG;
        case 4:
            return LOG_INFO;
        case 5:
            return LOG_WARNING;
        default:
            return LOG_ERR;
    }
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
    va_list ap;
    va_start(ap, fmt);
    size_t len = Render(text, sizeof(text), fmt, ap);
    va_end(ap);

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
