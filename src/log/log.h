// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_LOG_H
#define OSAL_LOG_H

// The one way every module writes a line to the platform's log service.
//
//   OSAL_LOGE("HThread", "%s: Create thread %s failed!", "Start", name.c_str());
//
// Each logging site keeps its format as a NUL-terminated string of its own in
// the read-only section "osal_log_fmt", and passes its byte offset in that
// section together with the library's build identifier, so that the log
// service can find the format without the string. Right before the format
// of OSAL_LOGD/I/W/E, the site's level is kept as a string of one byte
// (3..6), so that a reader of the library file finds the level beside it. The helper keeps no state
// besides the build identifier, read once; it is safe on any thread, at any
// time, static destructors included.

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <type_traits>

#include "platform_log.h"

namespace osal::internal {

constexpr int kLogTypeCore = 3;
constexpr unsigned int kLogDomain = 0xD0014B1;

// The four levels a line of the library carries, as the log service numbers
// them; no other level is used. Defined here only: the tests and the fuzzers
// name them from here as well.
constexpr int kLogDebug = 3;
constexpr int kLogInfo = 4;
constexpr int kLogWarn = 5;
constexpr int kLogError = 6;

// The first 32-bit little-endian word of libosal.so's GNU build ID; 0 if the
// image carries none.
unsigned int LogBuildId();

// Byte offset of `fmt`, a format of this library, from the start of the
// format section.
unsigned int LogFmtOffset(const char *fmt);

}  // namespace osal::internal

// Compile-time check of a log call: every argument must fit the conversion
// it meets in the format, as printf would read it after the default argument
// promotions, the "{public}"/"{private}" markers allowed after a '%'.
// With clang the compiler's own os_log format check does it (it knows the
// markers); with GCC, CheckLogFormat below. Either one fails the build.
namespace osal::internal {

// What a conversion takes, and what an argument is after the promotions.
enum class LogArg : unsigned char {
    kInt,          // int, unsigned int (and everything narrower)
    kLong,         // long, unsigned long
    kLongLong,     // long long, unsigned long long
    kDouble,       // float, double
    kLongDouble,   // long double
    kCharPointer,  // a pointer to a char type
    kWidePointer,  // a pointer to wchar_t
    kPointer,      // any other object or function pointer
    kNullPointer,  // nullptr
    kOther,        // a class, an array of something else: fits nothing
};

template <typename T>
constexpr LogArg LogIntegerKind()
{
    if constexpr (sizeof(T) <= sizeof(int)) {
        return LogArg::kInt;
    } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, unsigned long>) {
        return LogArg::kLong;
    } else {
        return LogArg::kLongLong;
    }
}

template <typename T>
constexpr LogArg LogArgKind()
{
    using D = std::remove_cv_t<std::decay_t<T>>;
    if constexpr (std::is_enum_v<D>) {
        return LogIntegerKind<decltype(+std::underlying_type_t<D>{})>();
    } else if constexpr (std::is_integral_v<D>) {
        return LogIntegerKind<decltype(+D{})>();
    } else if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
        return LogArg::kDouble;
    } else if constexpr (std::is_same_v<D, long double>) {
        return LogArg::kLongDouble;
    } else if constexpr (std::is_null_pointer_v<D>) {
        return LogArg::kNullPointer;
    } else if constexpr (std::is_pointer_v<D>) {
        using P = std::remove_cv_t<std::remove_pointer_t<D>>;
        if constexpr (std::is_same_v<P, char> || std::is_same_v<P, signed char> ||
                      std::is_same_v<P, unsigned char>) {
            return LogArg::kCharPointer;
        } else if constexpr (std::is_same_v<P, wchar_t>) {
            return LogArg::kWidePointer;
        } else {
            return LogArg::kPointer;
        }
    } else {
        return LogArg::kOther;
    }
}

// The kinds of a call's arguments, in order; one more entry so that a call
// without arguments still has an array.
template <typename... Args>
struct LogArgs {
    static constexpr LogArg kKinds[] = {LogArgKind<Args>()..., LogArg::kOther};
    static constexpr int kCount = sizeof...(Args);
};

// Only named in unevaluated operands: the types of a log call's arguments.
template <typename... Args>
LogArgs<Args...> LogArgTypes(const Args &...);

// Results of CheckLogFormat.
constexpr int kLogFormatOk = 0;           // every argument fits
constexpr int kLogFormatTooFew = -1;      // a conversion has no argument
constexpr int kLogFormatTooMany = -2;     // arguments are left over
constexpr int kLogFormatUnchecked = -3;   // a conversion the check refuses:
                                          // unknown, cut off, numbered ("%1$d"), "%n",
                                          // a marker other than {public}/{private}

constexpr bool LogFmtStartsWith(const char *text, const char *prefix)
{
    for (; *prefix != '\0'; text++, prefix++) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

constexpr bool LogFmtIsDigit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr bool LogFmtIn(char c, const char *set)
{
    for (; *set != '\0'; set++) {
        if (*set == c) {
            return true;
        }
    }
    return false;
}

// The kind an integer conversion takes with length modifier `length`
// ("" "hh" "h" "l" "ll" "j" "z" "t"); kOther for one it does not take.
constexpr LogArg LogFmtIntegerLength(const char *length)
{
    if (*length == '\0' || LogFmtStartsWith(length, "h")) {
        return LogArg::kInt;  // "%hd" and "%hhd" take a promoted int
    }
    if (LogFmtStartsWith(length, "ll")) {
        return LogIntegerKind<long long>();
    }
    if (LogFmtStartsWith(length, "l")) {
        return LogIntegerKind<long>();
    }
    if (LogFmtStartsWith(length, "j")) {
        return LogIntegerKind<std::intmax_t>();
    }
    if (LogFmtStartsWith(length, "z")) {
        return LogIntegerKind<std::size_t>();
    }
    if (LogFmtStartsWith(length, "t")) {
        return LogIntegerKind<std::ptrdiff_t>();
    }
    return LogArg::kOther;
}

// Checks `args` (`count` of them) against `fmt`. Returns kLogFormatOk, the
// 1-based position of the first argument that does not fit its conversion,
// or one of the negative results above.
constexpr int CheckLogFormat(const char *fmt, const LogArg *args, int count)
{
    int next = 0;
    const char *p = fmt;
    while (*p != '\0') {
        if (*p++ != '%') {
            continue;
        }
        if (*p == '%') {
            p++;
            continue;
        }
        if (LogFmtStartsWith(p, "{public}")) {
            p += 8;
        } else if (LogFmtStartsWith(p, "{private}")) {
            p += 9;
        } else if (*p == '{') {
            return kLogFormatUnchecked;
        }
        while (LogFmtIn(*p, "-+ #0'")) {
            p++;
        }
        for (int part = 0; part < 2; part++) {  // the field width, then the precision
            if (part == 1) {
                if (*p != '.') {
                    break;
                }
                p++;
            }
            if (*p == '*') {
                p++;
                if (next == count) {
                    return kLogFormatTooFew;
                }
                if (args[next++] != LogArg::kInt) {
                    return next;
                }
            } else {
                const char *digits = p;
                while (LogFmtIsDigit(*p)) {
                    p++;
                }
                if (*p == '$' && p != digits) {
                    return kLogFormatUnchecked;
                }
            }
        }
        char length[3] = {'\0', '\0', '\0'};
        if (LogFmtIn(*p, "hljztL")) {
            length[0] = *p++;
            if ((length[0] == 'h' || length[0] == 'l') && *p == length[0]) {
                length[1] = *p++;
            }
        }
        const char conversion = *p;
        if (conversion == '\0') {
            return kLogFormatUnchecked;
        }
        p++;
        LogArg want = LogArg::kOther;
        bool anyPointer = false;
        if (LogFmtIn(conversion, "diouxX")) {
            want = length[0] == 'L' ? LogArg::kOther : LogFmtIntegerLength(length);
        } else if (LogFmtIn(conversion, "fFeEgGaA")) {
            want = length[0] == 'L'                        ? LogArg::kLongDouble
                   : length[0] == '\0' || length[0] == 'l' ? LogArg::kDouble
                                                           : LogArg::kOther;
            want = length[1] != '\0' ? LogArg::kOther : want;
        } else if (conversion == 'c' && length[0] == '\0') {
            want = LogArg::kInt;
        } else if (conversion == 'c' && length[0] == 'l' && length[1] == '\0') {
            want = LogIntegerKind<std::wint_t>();
        } else if (conversion == 's' && length[0] == '\0') {
            want = LogArg::kCharPointer;
        } else if (conversion == 's' && length[0] == 'l' && length[1] == '\0') {
            want = LogArg::kWidePointer;
        } else if (conversion == 'p' && length[0] == '\0') {
            anyPointer = true;
        } else {
            return kLogFormatUnchecked;  // "%n", an unknown letter, a length it does not take
        }
        if (want == LogArg::kOther && !anyPointer) {
            return kLogFormatUnchecked;
        }
        if (next == count) {
            return kLogFormatTooFew;
        }
        const LogArg got = args[next++];
        const bool fits = anyPointer ? got == LogArg::kPointer || got == LogArg::kCharPointer ||
                                           got == LogArg::kWidePointer || got == LogArg::kNullPointer
                                     : got == want;
        if (!fits) {
            return next;
        }
    }
    return next == count ? kLogFormatOk : kLogFormatTooMany;
}

// Instantiated with CheckLogFormat's result: the compiler's message names
// the result, so the first argument that does not fit (1 is the one right
// after the format) or the negative code can be read off it.
template <int kResult>
struct LogFormatCheck {
    static_assert(kResult != kLogFormatTooFew, "log call: the format has more conversions than arguments");
    static_assert(kResult != kLogFormatTooMany, "log call: more arguments than the format has conversions");
    static_assert(kResult != kLogFormatUnchecked,
                  "log call: a conversion the check does not take (unknown, cut off, numbered, %n, "
                  "or a marker other than {public}/{private})");
    static_assert(kResult <= 0,
                  "log call: an argument does not fit its conversion; LogFormatCheck<N> names it "
                  "(1 is the first argument after the format)");
    static constexpr bool kOk = true;
};

#if defined(__clang__)
// The compiler checks a call of this against its format, markers included.
__attribute__((format(os_log, 1, 2))) inline void LogFormatCheckedByCompiler(const char *, ...) {}
#endif

}  // namespace osal::internal

#if defined(__clang__)
// The format check is an error whatever the warning flags; the dummy call is
// never made.
#define OSAL_LOG_CHECK_FORMAT(fmt, ...)                                                        \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic error \"-Wformat\"")             \
        _Pragma("clang diagnostic error \"-Wformat-extra-args\"") if (false)                   \
    {                                                                                          \
        ::osal::internal::LogFormatCheckedByCompiler(fmt, ##__VA_ARGS__);                      \
    }                                                                                          \
    _Pragma("clang diagnostic pop")
#else
#define OSAL_LOG_CHECK_FORMAT(fmt, ...)                                                        \
    static_assert(::osal::internal::LogFormatCheck<::osal::internal::CheckLogFormat(           \
                      fmt, decltype(::osal::internal::LogArgTypes(__VA_ARGS__))::kKinds,       \
                      decltype(::osal::internal::LogArgTypes(__VA_ARGS__))::kCount)>::kOk,     \
                  "log call: format and arguments disagree")
#endif

#if defined(__has_attribute)
#if __has_attribute(retain)
#define OSAL_LOG_RETAIN retain,
#endif
#endif
#ifndef OSAL_LOG_RETAIN
#define OSAL_LOG_RETAIN
#endif

// aligned(1) keeps the compiler from padding entries apart, so the section
// holds nothing but the strings; retain keeps it under --gc-sections.
#define OSAL_LOG_FMT_ATTRIBUTES \
    __attribute__((section("osal_log_fmt"), aligned(1), OSAL_LOG_RETAIN used))

namespace osal::internal {

// One logging site's entry in the format section: its level as a string of
// one byte, then its format (kSize bytes, the terminator included).
template <std::size_t kSize>
struct LogFmtEntry {
    char level;
    char levelEnd;  // '\0'
    char text[kSize];
};

}  // namespace osal::internal

// A call of OSAL_LOG names its level at run time: its site keeps the format
// alone. OSAL_LOGD/I/W/E know theirs where they are compiled: the site keeps
// it before the format (LogFmtEntry).
#define OSAL_LOG(level, tag, fmt, ...)                                                         \
    do {                                                                                       \
        OSAL_LOG_CHECK_FORMAT(fmt, ##__VA_ARGS__);                                             \
        static const char osalLogFmt[] OSAL_LOG_FMT_ATTRIBUTES = fmt;                          \
        OSAL_LOG_PRINT(level, tag, osalLogFmt, ##__VA_ARGS__);                                 \
    } while (0)

#define OSAL_LOG_AT(level, tag, fmt, ...)                                                      \
    do {                                                                                       \
        OSAL_LOG_CHECK_FORMAT(fmt, ##__VA_ARGS__);                                             \
        static_assert(sizeof(fmt) > 1, "log call: an empty format");                           \
        static const ::osal::internal::LogFmtEntry<sizeof(fmt)> osalLogEntry                   \
            OSAL_LOG_FMT_ATTRIBUTES = {static_cast<char>(level), '\0', fmt};                    \
        OSAL_LOG_PRINT(level, tag, osalLogEntry.text, ##__VA_ARGS__);                          \
    } while (0)

#define OSAL_LOG_PRINT(level, tag, site, ...)                                                  \
    (void)PlatformLogPrint(::osal::internal::kLogTypeCore, (level), ::osal::internal::kLogDomain, \
                           (tag), ::osal::internal::LogBuildId(),                              \
                           ::osal::internal::LogFmtOffset(site), site, ##__VA_ARGS__)

#define OSAL_LOGD(tag, fmt, ...) OSAL_LOG_AT(::osal::internal::kLogDebug, tag, fmt, ##__VA_ARGS__)
#define OSAL_LOGI(tag, fmt, ...) OSAL_LOG_AT(::osal::internal::kLogInfo, tag, fmt, ##__VA_ARGS__)
#define OSAL_LOGW(tag, fmt, ...) OSAL_LOG_AT(::osal::internal::kLogWarn, tag, fmt, ##__VA_ARGS__)
#define OSAL_LOGE(tag, fmt, ...) OSAL_LOG_AT(::osal::internal::kLogError, tag, fmt, ##__VA_ARGS__)

#endif  // OSAL_LOG_H
