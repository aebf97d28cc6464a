// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_PLATFORM_SECUREC_H
#define OSAL_PLATFORM_SECUREC_H

/* The bounds-checked calls the library uses, for builds where the platform's
 * own bounds-checking library is not installed. Same signatures and results:
 * EOK on success; on failure a non-zero error and, where the destination is
 * valid, what that library leaves in it. Sizes above SECUREC_STRING_MAX_LEN
 * (such as a negative int widened to size_t) are refused without a write. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int errno_t;

#ifndef EOK
#define EOK 0
#endif
#define SECUREC_EINVAL 22
#define SECUREC_ERANGE 34
#define SECUREC_EINVAL_AND_RESET (22 | 128)
#define SECUREC_ERANGE_AND_RESET (34 | 128)
#define SECUREC_EOVERLAP_AND_RESET (54 | 128)
#define SECUREC_STRING_MAX_LEN 0x7fffffffUL
#define SECUREC_MEM_MAX_LEN 0x7fffffffUL

/* Fills `count` bytes of `dest` (capacity destMax) with `c`. A count beyond
 * destMax fills destMax bytes and fails; a NULL dest, a destMax of 0 or beyond
 * the maximum writes nothing and fails. */
errno_t memset_s(void *dest, size_t destMax, int c, size_t count);

/* Copies `src` with its NUL into `dest` of capacity destMax. Fails without a
 * write for a NULL dest or a destMax of 0 or beyond the maximum; fails leaving
 * the empty string for a NULL, overlapping or too long src. */
errno_t strcpy_s(char *dest, size_t destMax, const char *src);

/* Formats at most `count` characters into `dest` of capacity destMax and
 * terminates it. Returns the number of characters written, or -1 when the
 * arguments are refused (nothing written), when the text was cut to `count`
 * (the cut text stays), or when it does not fit destMax (the empty string). */
int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* OSAL_PLATFORM_SECUREC_H */
