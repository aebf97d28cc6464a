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
// service can find the format without the string. The helper keeps no state
// besides the build identifier, read once; it is safe on any thread, at any
// time, static destructors included.

#include "platform_log.h"

namespace osal::internal {

constexpr int kLogTypeCore = 3;
constexpr unsigned int kLogDomain = 0xD0014B1;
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

#if defined(__has_attribute)
#if __has_attribute(retain)
#define OSAL_LOG_RETAIN retain,
#endif
#endif
#ifndef OSAL_LOG_RETAIN
#define OSAL_LOG_RETAIN
#endif

// aligned(1) keeps the compiler from padding formats apart, so the section
// holds nothing but the strings; retain keeps it under --gc-sections.
#define OSAL_LOG_FMT_ATTRIBUTES \
    __attribute__((section("osal_log_fmt"), aligned(1), OSAL_LOG_RETAIN used))

#define OSAL_LOG(level, tag, fmt, ...)                                                         \
    do {                                                                                       \
        static const char osalLogFmt[] OSAL_LOG_FMT_ATTRIBUTES = fmt;                          \
        (void)PlatformLogPrint(::osal::internal::kLogTypeCore, (level),                        \
                               ::osal::internal::kLogDomain, (tag),                            \
                               ::osal::internal::LogBuildId(),                                 \
                               ::osal::internal::LogFmtOffset(osalLogFmt), osalLogFmt,         \
                               ##__VA_ARGS__);                                                 \
    } while (0)

#define OSAL_LOGD(tag, fmt, ...) OSAL_LOG(::osal::internal::kLogDebug, tag, fmt, ##__VA_ARGS__)
#define OSAL_LOGI(tag, fmt, ...) OSAL_LOG(::osal::internal::kLogInfo, tag, fmt, ##__VA_ARGS__)
#define OSAL_LOGW(tag, fmt, ...) OSAL_LOG(::osal::internal::kLogWarn, tag, fmt, ##__VA_ARGS__)
#define OSAL_LOGE(tag, fmt, ...) OSAL_LOG(::osal::internal::kLogError, tag, fmt, ##__VA_ARGS__)

#endif  // OSAL_LOG_H
