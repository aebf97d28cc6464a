// SPDX-License-Identifier: Apache-2.0
// Log calls for the compile-time format check: compiled once per case with
// -DOSAL_LOG_CASE_ID=CASE_<name>; the "good" case must compile, every other must be
// refused by the check (see log_format_check.cmake).
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log.h"

namespace {

// An unscoped enumerator converts to an integer by itself, so the good case may pass it to %d
// directly. The scoped one below needs a cast.
enum Plain { kPlainValue = 1 };
enum class Scoped : long { kValue = 2 };

}  // namespace

void LogFormatCheckCase(const std::string &name, std::size_t size, long id, const void *address)
{
// The cases are numbered from 1 because the preprocessor takes an unknown name as 0: a misspelt or
// absent case id matches none of them and ends at the #error.
#define CASE_good 1
#define CASE_int_for_string 2
#define CASE_string_object 3
#define CASE_long_for_int 4
#define CASE_size_for_int 5
#define CASE_too_few 6
#define CASE_too_many 7
#define CASE_int_for_pointer 8
#define CASE_double_for_int 9
#define CASE_private_marker_int_for_string 10
#define CASE_long_for_star_width 11
#define CASE_size_for_star_precision 12
// Pastes the prefix on, so that good becomes CASE_good and is compared as 1 == OSAL_LOG_CASE_ID.
#define OSAL_LOG_CASE_IS(c) (CASE_##c == OSAL_LOG_CASE_ID)
#if OSAL_LOG_CASE_IS(good)
    // Everything the library's own calls do, with and without markers.
    OSAL_LOGE("Tag", "%s: %s failed: %d.", "Start", name.c_str(), -1);
    OSAL_LOGI(nullptr, "no arguments at all");
    OSAL_LOGE("Tag", "size %zd, %zu, id %ld, %lld", size, size, id, static_cast<long long>(id));
    OSAL_LOGI("Tag", "%{public}d: %{public}p  %{public}s  %{private}s", 3, address, "sym", "obj");
    // Short and char arguments arrive as int and 1.5f as double. %*d takes two arguments, the
    // width 4 and the value 2, and %% takes none.
    OSAL_LOGW("Tag", "%c %hd %hhu %u %x %5.2f %-8s %*d %%", 'c', short{1}, 'x', 1u, 255, 1.5f, "s", 4, 2);
    OSAL_LOGD("Tag", "%d %ld %p %p", kPlainValue, static_cast<long>(Scoped::kValue), nullptr, name.data());
    OSAL_LOGE("Tag", "%jd %td %Lf", std::intmax_t{1}, std::ptrdiff_t{2}, 1.0L);
#elif OSAL_LOG_CASE_IS(int_for_string)
    OSAL_LOGE("Tag", "%s: failed", 42);
#elif OSAL_LOG_CASE_IS(string_object)
    OSAL_LOGE("Tag", "%s: failed", name);
#elif OSAL_LOG_CASE_IS(long_for_int)
    OSAL_LOGE("Tag", "id %d", id);
#elif OSAL_LOG_CASE_IS(size_for_int)
    OSAL_LOGE("Tag", "size %d", size);
#elif OSAL_LOG_CASE_IS(too_few)
    OSAL_LOGE("Tag", "%s: %s failed", "Start");
#elif OSAL_LOG_CASE_IS(too_many)
    OSAL_LOGE("Tag", "%s: failed", "Start", 1);
#elif OSAL_LOG_CASE_IS(int_for_pointer)
    OSAL_LOGE("Tag", "at %p", 7);
#elif OSAL_LOG_CASE_IS(double_for_int)
    OSAL_LOGE("Tag", "%{public}d", 2.5);
#elif OSAL_LOG_CASE_IS(private_marker_int_for_string)
    OSAL_LOGE("Tag", "%{private}s", 1);
#elif OSAL_LOG_CASE_IS(long_for_star_width)
    // The width given for a star must be an int; here a long takes that place, while the value 1
    // itself fits.
    OSAL_LOGE("Tag", "%*d", id, 1);
#elif OSAL_LOG_CASE_IS(size_for_star_precision)
    // The precision must be an int as well, and the marker before it must not hide the star from
    // the check.
    OSAL_LOGE("Tag", "%{public}.*s", size, "abc");
#else
#error "unknown OSAL_LOG_CASE_ID"
#endif
    (void)name;
    (void)size;
    (void)id;
    (void)address;
}
