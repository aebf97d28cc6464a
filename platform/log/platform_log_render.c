// SPDX-License-Identifier: Apache-2.0
/* The log stand-in's renderer, see platform_log_render.h.
 *
 * Each conversion is parsed into its parts (flags as a set, width and
 * precision as capped numbers, one length modifier, the letter), checked, and
 * rebuilt as a fresh piece of at most kPieceMax bytes that the C library
 * formats. Integers are narrowed here as their length modifier says and
 * handed over as long long, so only "ll" pieces of the integer letters reach
 * the C library. */
#include "platform_log_render.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

enum {
    kPieceMax = 32, /* "%" 6 flags, 4 digits "." 4 digits, "ll", letter, NUL: 20 */
    kFlagCount = 6
};

static const char kFlags[kFlagCount + 1] = "-+ #0'";

/* The parts of one conversion. */
typedef struct Conversion {
    unsigned flags;  /* bit i: kFlags[i] was given */
    int width;       /* 0..PLATFORM_LOG_WIDTH_MAX; 0 when none */
    int precision;   /* -1 when none, else 0..PLATFORM_LOG_WIDTH_MAX */
    char length[3];  /* "", "hh", "h", "l", "ll", "j", "z", "t", "L" ("q" read as "ll") */
    char letter;
} Conversion;

/* Appends up to what fits; `*len` counts the full length, fitting or not. */
static void Append(char *out, size_t cap, size_t *len, const char *text, size_t n)
{
    if (*len + 1 < cap) {
        size_t room = cap - 1 - *len;
        memcpy(out + *len, text, n < room ? n : room);
    }
    *len += n;
}

/* Formats one rebuilt piece, holding exactly one conversion, with the C
 * library into the rest of the output. */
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

static int IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* Reads decimal digits at `*p`, all of them, as a number capped at the
 * width maximum. */
static int ReadNumber(const char **p)
{
    int value = 0;
    while (IsDigit(**p)) {
        if (value < PLATFORM_LOG_WIDTH_MAX) {
            value = value * 10 + (**p - '0');
        }
        (*p)++;
    }
    return value < PLATFORM_LOG_WIDTH_MAX ? value : PLATFORM_LOG_WIDTH_MAX;
}

static int Cap(long long value)
{
    return value < PLATFORM_LOG_WIDTH_MAX ? (int)value : PLATFORM_LOG_WIDTH_MAX;
}

/* Writes the decimal digits of 0 <= value <= PLATFORM_LOG_WIDTH_MAX. */
static size_t PutNumber(char *to, int value)
{
    char digits[8];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < sizeof(digits));
    for (size_t i = 0; i < n; i++) {
        to[i] = digits[n - 1 - i];
    }
    return n;
}

/* "%<flags><width>[.<precision>]<length><letter>", at most 20 bytes. */
static void BuildPiece(char piece[kPieceMax], const Conversion *c, const char *length, char letter)
{
    size_t s = 0;
    piece[s++] = '%';
    for (int i = 0; i < kFlagCount; i++) {
        if ((c->flags & (1u << i)) != 0) {
            piece[s++] = kFlags[i];
        }
    }
    if (c->width > 0) {
        s += PutNumber(piece + s, c->width);
    }
    if (c->precision >= 0) {
        piece[s++] = '.';
        s += PutNumber(piece + s, c->precision);
    }
    for (const char *l = length; *l != '\0'; l++) { /* "", "l", "ll" or "L" */
        piece[s++] = *l;
    }
    piece[s++] = letter;
    piece[s] = '\0';
}

static long long FetchSigned(PlatformLogFetch fetch, void *ctx, PlatformLogArgKind kind)
{
    PlatformLogArg arg;
    memset(&arg, 0, sizeof(arg));
    fetch(ctx, kind, &arg);
    return arg.i;
}

static unsigned long long FetchUnsigned(PlatformLogFetch fetch, void *ctx, PlatformLogArgKind kind)
{
    PlatformLogArg arg;
    memset(&arg, 0, sizeof(arg));
    fetch(ctx, kind, &arg);
    return arg.u;
}

/* A signed integer conversion's argument, narrowed as its length says. */
static long long SignedArg(const Conversion *c, PlatformLogFetch fetch, void *ctx)
{
    const char *l = c->length;
    if (strcmp(l, "hh") == 0) {
        return (signed char)FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_INT);
    }
    if (strcmp(l, "h") == 0) {
        return (short)FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_INT);
    }
    if (strcmp(l, "l") == 0) {
        return FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_LONG);
    }
    if (strcmp(l, "ll") == 0) {
        return FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_LLONG);
    }
    if (strcmp(l, "j") == 0) {
        return FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_INTMAX);
    }
    if (strcmp(l, "z") == 0) {
        return FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_SSIZE);
    }
    if (strcmp(l, "t") == 0) {
        return FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_PTRDIFF);
    }
    return FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_INT);
}

/* An unsigned integer conversion's argument, narrowed as its length says. */
static unsigned long long UnsignedArg(const Conversion *c, PlatformLogFetch fetch, void *ctx)
{
    const char *l = c->length;
    if (strcmp(l, "hh") == 0) {
        return (unsigned char)FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_INT);
    }
    if (strcmp(l, "h") == 0) {
        return (unsigned short)FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_INT);
    }
    if (strcmp(l, "l") == 0) {
        return FetchUnsigned(fetch, ctx, PLATFORM_LOG_ARG_ULONG);
    }
    if (strcmp(l, "ll") == 0) {
        return FetchUnsigned(fetch, ctx, PLATFORM_LOG_ARG_ULLONG);
    }
    if (strcmp(l, "j") == 0) {
        return FetchUnsigned(fetch, ctx, PLATFORM_LOG_ARG_UINTMAX);
    }
    if (strcmp(l, "z") == 0) {
        return FetchUnsigned(fetch, ctx, PLATFORM_LOG_ARG_SIZE);
    }
    if (strcmp(l, "t") == 0) {
        /* Shown as the unsigned type of ptrdiff_t's width, as printf does. */
        return (size_t)FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_PTRDIFF);
    }
    return FetchUnsigned(fetch, ctx, PLATFORM_LOG_ARG_UINT);
}

/* Formats a parsed conversion, taking its argument. Returns 0 when the
 * length modifier does not go with the letter (nothing taken, nothing
 * written). */
static int FormatConversion(char *out, size_t cap, size_t *len, const Conversion *c,
                            PlatformLogFetch fetch, void *ctx)
{
    char piece[kPieceMax];
    PlatformLogArg arg;
    memset(&arg, 0, sizeof(arg));
    const char *l = c->length;
    const int none = l[0] == '\0';
    const int isLong = strcmp(l, "l") == 0;
    switch (c->letter) {
        case 'd':
        case 'i':
            if (strcmp(l, "L") == 0) {
                return 0;
            }
            BuildPiece(piece, c, "ll", c->letter);
            AppendFormatted(out, cap, len, piece, SignedArg(c, fetch, ctx));
            return 1;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (strcmp(l, "L") == 0) {
                return 0;
            }
            BuildPiece(piece, c, "ll", c->letter);
            AppendFormatted(out, cap, len, piece, UnsignedArg(c, fetch, ctx));
            return 1;
        case 'c':
            if (none) {
                BuildPiece(piece, c, "", 'c');
                fetch(ctx, PLATFORM_LOG_ARG_INT, &arg);
                AppendFormatted(out, cap, len, piece, (int)arg.i);
                return 1;
            }
            if (isLong) {
                BuildPiece(piece, c, "l", 'c');
                fetch(ctx, PLATFORM_LOG_ARG_WINT, &arg);
                AppendFormatted(out, cap, len, piece, arg.wc);
                return 1;
            }
            return 0;
        case 's':
            if (none) {
                fetch(ctx, PLATFORM_LOG_ARG_STRING, &arg);
                BuildPiece(piece, c, "", 's');
                AppendFormatted(out, cap, len, piece, arg.s != NULL ? arg.s : "(null)");
                return 1;
            }
            if (isLong) {
                fetch(ctx, PLATFORM_LOG_ARG_WSTRING, &arg);
                if (arg.ws == NULL) {
                    BuildPiece(piece, c, "", 's');
                    AppendFormatted(out, cap, len, piece, "(null)");
                } else {
                    BuildPiece(piece, c, "l", 's');
                    AppendFormatted(out, cap, len, piece, arg.ws);
                }
                return 1;
            }
            return 0;
        case 'p':
            if (!none) {
                return 0;
            }
            BuildPiece(piece, c, "", 'p');
            fetch(ctx, PLATFORM_LOG_ARG_POINTER, &arg);
            AppendFormatted(out, cap, len, piece, arg.p);
            return 1;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (strcmp(l, "L") == 0) {
                BuildPiece(piece, c, "L", c->letter);
                fetch(ctx, PLATFORM_LOG_ARG_LDOUBLE, &arg);
                AppendFormatted(out, cap, len, piece, arg.ld);
                return 1;
            }
            if (none || isLong) {
                BuildPiece(piece, c, "", c->letter);
                fetch(ctx, PLATFORM_LOG_ARG_DOUBLE, &arg);
                AppendFormatted(out, cap, len, piece, arg.d);
                return 1;
            }
            return 0;
        case 'n':
            fetch(ctx, PLATFORM_LOG_ARG_POINTER, &arg); /* never written through */
            return 1;
        default:
            return 0;
    }
}

/* Reads one length modifier at `*p` into `length`. */
static void ReadLength(const char **p, char length[3])
{
    const char *s = *p;
    length[0] = '\0';
    length[1] = '\0';
    length[2] = '\0';
    if ((s[0] == 'h' || s[0] == 'l') && s[1] == s[0]) {
        length[0] = s[0];
        length[1] = s[0];
        *p += 2;
    } else if (s[0] == 'q') {
        length[0] = 'l';
        length[1] = 'l';
        *p += 1;
    } else if (s[0] != '\0' && strchr("hljztL", s[0]) != NULL) {
        length[0] = s[0];
        *p += 1;
    }
}

size_t PlatformLogRender(char *out, size_t cap, const char *fmt, PlatformLogFetch fetch, void *ctx)
{
    size_t len = 0;
    const char *p = fmt;
    int closeLeft = 1; /* whether a '}' may still follow */
    while (*p != '\0') {
        const char *pct = strchr(p, '%');
        if (pct == NULL) {
            Append(out, cap, &len, p, strlen(p));
            break;
        }
        Append(out, cap, &len, p, (size_t)(pct - p));
        p = pct + 1;
        /* Markers, one after another. A search that finds no '}' finds none
         * later either, so the format is scanned once however it looks. */
        while (*p == '{' && closeLeft) {
            const char *close = strchr(p, '}');
            if (close == NULL) {
                closeLeft = 0;
                break;
            }
            p = close + 1;
        }
        const char *written = p; /* the conversion as written, markers left out */
        if (*p == '%') {
            Append(out, cap, &len, "%", 1);
            p++;
            continue;
        }
        Conversion c;
        memset(&c, 0, sizeof(c));
        c.precision = -1;
        for (const char *f; *p != '\0' && (f = strchr(kFlags, *p)) != NULL; p++) {
            c.flags |= 1u << (unsigned)(f - kFlags);
        }
        if (*p == '*') {
            long long width = FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_INT);
            if (width < 0) {
                c.flags |= 1u; /* '-' */
                width = -width;
            }
            c.width = Cap(width);
            p++;
        } else {
            c.width = ReadNumber(&p);
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                long long precision = FetchSigned(fetch, ctx, PLATFORM_LOG_ARG_INT);
                c.precision = precision < 0 ? -1 : Cap(precision);
                p++;
            } else {
                c.precision = ReadNumber(&p);
            }
        }
        ReadLength(&p, c.length);
        c.letter = *p;
        if (c.letter == '\0' || c.letter == '%') {
            /* Cut off: shown as written; a '%' begins the next conversion. */
            Append(out, cap, &len, "%", 1);
            Append(out, cap, &len, written, (size_t)(p - written));
            continue;
        }
        p++;
        if (!FormatConversion(out, cap, &len, &c, fetch, ctx)) {
            /* Not a conversion this renderer takes: show it as written. */
            Append(out, cap, &len, "%", 1);
            Append(out, cap, &len, written, (size_t)(p - written));
        }
    }
    if (cap > 0) {
        out[len < cap ? len : cap - 1] = '\0';
    }
    return len;
}
