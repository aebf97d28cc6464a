// SPDX-License-Identifier: Apache-2.0
#ifndef PLATFORM_LOG_RENDER_H
#define PLATFORM_LOG_RENDER_H

/* The log stand-in's text renderer, apart from the delivery so that a fuzzer
 * can drive it with arguments of its own. Internal: not installed, not
 * exported from libplatform_log.so.
 *
 * A format is rendered as printf would render it, one conversion at a time
 * through the C library's vsnprintf, with these differences:
 *  - any number of "{...}" markers right after "%" ("%{public}d") are removed;
 *  - a NULL string (%s, %ls) is shown as "(null)", on every C library;
 *  - %n takes its pointer argument and neither writes through it nor shows
 *    anything;
 *  - a width or precision above PLATFORM_LOG_WIDTH_MAX, from the format or
 *    from a '*' argument, counts as PLATFORM_LOG_WIDTH_MAX (the C library
 *    spends seconds on widths near INT_MAX); a negative '*' width means "-"
 *    and its magnitude, a negative '*' precision means none;
 *  - a conversion with a length modifier it does not take ("%zzd", "%Ld",
 *    "%hs"), positional arguments ("%1$d") and conversions other than
 *    d i o u x X c s p f F e E g G a A n % are shown as written, taking no
 *    argument but those of their '*'s; so is a conversion cut off by the end
 *    of the format or by a "%", which begins the next conversion ("%-5%d"
 *    shows "%-5" and the number);
 *  - a conversion that the C library fails (a wide character the locale
 *    cannot show) shows nothing.
 * Only a single complete conversion of that set, n excluded, is ever handed
 * to the C library, so repeated flags and the like never reach it either. */

#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PLATFORM_LOG_WIDTH_MAX = 8192 };

/* The C type of one argument, as the caller passed it. */
typedef enum PlatformLogArgKind {
    PLATFORM_LOG_ARG_INT,       /* int (also %hh, %h, %c and every '*'): fills i */
    PLATFORM_LOG_ARG_UINT,      /* unsigned int: fills u */
    PLATFORM_LOG_ARG_LONG,      /* long: fills i */
    PLATFORM_LOG_ARG_ULONG,     /* unsigned long: fills u */
    PLATFORM_LOG_ARG_LLONG,     /* long long: fills i */
    PLATFORM_LOG_ARG_ULLONG,    /* unsigned long long: fills u */
    PLATFORM_LOG_ARG_INTMAX,    /* intmax_t: fills i */
    PLATFORM_LOG_ARG_UINTMAX,   /* uintmax_t: fills u */
    PLATFORM_LOG_ARG_SSIZE,     /* the signed type of size_t's width: fills i */
    PLATFORM_LOG_ARG_SIZE,      /* size_t: fills u */
    PLATFORM_LOG_ARG_PTRDIFF,   /* ptrdiff_t: fills i */
    PLATFORM_LOG_ARG_WINT,      /* wint_t: fills wc */
    PLATFORM_LOG_ARG_DOUBLE,    /* double (also float, promoted): fills d */
    PLATFORM_LOG_ARG_LDOUBLE,   /* long double: fills ld */
    PLATFORM_LOG_ARG_STRING,    /* const char *, may be NULL: fills s */
    PLATFORM_LOG_ARG_WSTRING,   /* const wchar_t *, may be NULL: fills ws */
    PLATFORM_LOG_ARG_POINTER    /* a pointer (%p, and the target of %n): fills p */
} PlatformLogArgKind;

typedef union PlatformLogArg {
    long long i;
    unsigned long long u;
    wint_t wc;
    double d;
    long double ld;
    const char *s;
    const wchar_t *ws;
    const void *p;
} PlatformLogArg;

/* Takes the next argument, of type `kind`, into `arg`. Called in the order of
 * the format's arguments, once for each. */
typedef void (*PlatformLogFetch)(void *ctx, PlatformLogArgKind kind, PlatformLogArg *arg);

/* Renders `fmt` into `out` (`cap` bytes, 0 allowed) as described above, and
 * returns the length of the whole text, as if `cap` were unlimited. `out`
 * holds its first cap - 1 bytes (fewer when shorter) and a terminating NUL;
 * nothing is written at or past out + cap. */
size_t PlatformLogRender(char *out, size_t cap, const char *fmt, PlatformLogFetch fetch, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_LOG_RENDER_H */
