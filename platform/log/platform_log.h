// SPDX-License-Identifier: Apache-2.0
#ifndef PLATFORM_LOG_H
#define PLATFORM_LOG_H

/* Stand-in for the platform's log service: one print call, and a sink that
 * tests and embedders can install to receive every line. Without a sink, lines
 * go to standard error; the environment variables PLATFORM_LOG_LEVEL,
 * PLATFORM_LOG_SYSLOG and PLATFORM_LOG_SHOW_FMT (build identifier and format
 * offset beside the text) shape that destination, see platform_log.c. */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define PLATFORM_LOG_EXPORT __attribute__((visibility("default")))
#else
#define PLATFORM_LOG_EXPORT
#endif

typedef struct PlatformLogRecord {
    int type;               /* 3, core */
    int level;              /* 3 debug, 4 info, 5 warning, 6 error */
    unsigned int domain;    /* 0xD0014B1 for every line of osal */
    const char *tag;        /* may be NULL */
    unsigned int buildId;   /* first 32-bit little-endian word of the caller's GNU build ID */
    unsigned int fmtOffset; /* byte offset of fmt from the start of the format section */
    const char *fmt;        /* the format exactly as passed, {public} included */
    const char *text;       /* the formatted line: {public}/{private} removed,
                               a NULL %s shown as "(null)", %n ignored, cut to
                               at most PLATFORM_LOG_TEXT_MAX bytes */
} PlatformLogRecord;

/* Called synchronously on the logging thread, once per line; `record` and its
 * strings are valid only during the call. A sink must not set a sink. */
typedef void (*PlatformLogSink)(void *ctx, const PlatformLogRecord *record);

/* The longest text a record carries; longer lines are cut. */
#define PLATFORM_LOG_TEXT_MAX 4095

/* Renders and delivers one line. Returns the length of the rendered text
 * before the cut (at most INT32_MAX), or -1 when `fmt` is NULL. Formats may
 * carry {public}/{private} between "%" and the conversion, so they are not
 * checked as printf formats by the compiler. Widths and precisions count as
 * at most 8192; %n takes its pointer and writes nothing. A conversion is
 * shown as written ("%", then its flags, width, precision, length and
 * letter, without its markers) when it is cut off by the end of the format
 * or by a '%', when its letter is none of d i o u x X c s p f F e E g G a A n,
 * or when its length modifier does not go with the letter: L with an
 * integer letter, any length but l with c or s, any length with p, and any
 * but l or L with a floating letter. A '*' width or precision shown that way
 * has still taken its int argument; nothing else is taken. */
PLATFORM_LOG_EXPORT int PlatformLogPrint(int type, int level, unsigned int domain, const char *tag,
                                         unsigned int buildId, unsigned int fmtOffset,
                                         const char *fmt, ...);

/* Routes every later line to `sink` (NULL: back to the default destination).
 * When it returns, no call of the previous sink is still running. */
PLATFORM_LOG_EXPORT void PlatformLogSetSink(PlatformLogSink sink, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_LOG_H */
