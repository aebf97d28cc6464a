// SPDX-License-Identifier: Apache-2.0
#define _POSIX_C_SOURCE 200809L
/* Bounds-checked memory and string calls with the contract of securec.h. */
#include "securec.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Compares as integers because ordering pointers into different objects is undefined in C. The
// ranges are half-open, so neighbours do not overlap: a at 100 with 8 bytes and b at 108 give 0.
static int Overlaps(const char *a, size_t aLen, const char *b, size_t bLen)
{
    uintptr_t a0 = (uintptr_t)a;
    uintptr_t b0 = (uintptr_t)b;
    return a0 < b0 + bLen && b0 < a0 + aLen;
}

errno_t memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) {
        return SECUREC_ERANGE;
    }
    if (dest == NULL) {
        return SECUREC_EINVAL;
    }
    // With destMax 8 and count 10, 8 bytes are filled and the call still returns an error.
    size_t n = count > destMax ? destMax : count;
    memset(dest, c, n);
    /* Keeps the fill even when the caller never reads the bytes again. */
    __asm__ __volatile__("" : : "r"(dest) : "memory");
    return count > destMax ? SECUREC_ERANGE_AND_RESET : EOK;
}

errno_t strcpy_s(char *dest, size_t destMax, const char *src)
{
    if (destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) {
        return SECUREC_ERANGE;
    }
    if (dest == NULL) {
        return SECUREC_EINVAL;
    }
    if (src == NULL) {
        dest[0] = '\0';
        return SECUREC_EINVAL_AND_RESET;
    }
    // Reads at most destMax bytes of src. With destMax 4, "abc" gives 3 and fits with its NUL;
    // "abcd" gives 4 and is refused.
    size_t len = strnlen(src, destMax);
    if (len == destMax) {
        dest[0] = '\0';
        return SECUREC_ERANGE_AND_RESET;
    }
    // Must come before the overlap test, which would empty a string copied onto itself.
    if (dest == src) {
        return EOK;
    }
    // Tests the whole capacity of dest, so a src lying in its unused tail is refused too.
    if (Overlaps(dest, destMax, src, len + 1)) {
        dest[0] = '\0';
        return SECUREC_EOVERLAP_AND_RESET;
    }
    memcpy(dest, src, len + 1);
    return EOK;
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
{
    if (dest == NULL || destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) {
        return -1;
    }
    if (format == NULL || count > SECUREC_STRING_MAX_LEN) {
        dest[0] = '\0';
        return -1;
    }
    /* Room for `count` characters when that is the tighter limit. */
    size_t room = count < destMax ? count + 1 : destMax;
    va_list ap;
    va_start(ap, format);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    int n = vsnprintf(dest, room, format, ap);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    va_end(ap);
    if (n < 0) {
        dest[0] = '\0';
        return -1;
    }
    // vsnprintf returns the uncut length without the NUL, so n equal to room already means a cut.
    // With destMax 8 and count 3, room is 4: "abc" returns 3, "abcd" leaves "abc" and returns -1.
    if ((size_t)n < room) {
        return n;
    }
    if (count < destMax) {
        return -1; /* cut to `count` characters, terminated */
    }
    dest[0] = '\0';
    return -1;
}
