// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_STR_PARMS_H
#define OSAL_STR_PARMS_H

/* Parameter sets: small dictionaries of text keys and text values with a
 * one-line text form, "k1=v1;k2=v2", printed in byte order of the keys
 * (compared as unsigned bytes; a key before every longer key it begins).
 * Keys and values are any NUL-free texts, either may be empty; nothing is
 * trimmed or escaped and case matters.
 *
 * A set is owned by the caller that created it and released once with
 * StrParmsDestroy; the set keeps copies of every text passed in. Nothing is
 * locked: calls that change a set (Add*, Del, Destroy) must not overlap any
 * other call on that set; the reading calls may overlap each other. Every
 * failure logs one error line (no tag) whose text begins with the name of
 * the failing function, except where a comment below says otherwise. No call
 * changes the set when it fails. */

#include "osal/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque; only pointers to it are held. */
struct StrParms;

/* A new empty set, or NULL (logging "StrParms memory allocation failure"). */
OSAL_EXPORT struct StrParms *StrParmsCreate(void);

/* A new set filled from parameter text, which is only read.
 * - Without any "=" the whole text (";" included; the empty text too) is one
 *   key with an empty value, and a warning is logged.
 * - Otherwise runs of ";" separate entries (empty ones are skipped); in each,
 *   leading "=" are skipped, the key runs to the next "=" and the value is
 *   everything after that one "=" (empty when none). A later key replaces an
 *   earlier one; an entry of nothing but "=" is skipped.
 * NULL for a NULL text, and when memory runs out (nothing is leaked). When
 * the set itself cannot be allocated, two error lines are logged, in this
 * order: StrParmsCreate's "StrParms memory allocation failure", then
 * "StrParmsCreateStr: str_parms is null"; every other failure logs one. */
OSAL_EXPORT struct StrParms *StrParmsCreateStr(const char *str);

/* The set printed as parameter text (key "=" value, joined by ";", in key
 * order; the empty set as "") in a new 256-byte malloc buffer that the caller
 * frees. NULL when the set is NULL, the buffer cannot be allocated, or the
 * text would exceed 255 characters: the text is whole or not at all.
 * A set comes back unchanged from printing and parsing again when it is not
 * empty, fits, has no key that is empty or holds "=" or ";" and no value
 * that holds ";". */
OSAL_EXPORT char *StrParmsToStr(const struct StrParms *parms);

/* Logs one debug line "key: <key>  value: <value> " per entry, in key order. */
OSAL_EXPORT void StrParmsDump(const struct StrParms *parms);

/* Releases the set and all its texts; the pointer is invalid afterwards.
 * A NULL set only logs. */
OSAL_EXPORT void StrParmsDestroy(struct StrParms *parms);

/* Sets `key` to a copy of `value`, adding the key if absent. 0, or -22 when
 * an argument is NULL or memory runs out. */
OSAL_EXPORT int StrParmsAddStr(struct StrParms *parms, const char *key, const char *value);

/* As StrParmsAddStr with the value as "%d" text. -22 for a NULL set or key,
 * or when StrParmsAddStr fails (its line stands). */
OSAL_EXPORT int StrParmsAddInt(struct StrParms *parms, const char *key, int value);

/* As StrParmsAddStr with the value widened to double as "%.6f" text (1.5
 * becomes "1.500000"). -22 for a NULL set or key, or when StrParmsAddStr
 * fails (its line stands). */
OSAL_EXPORT int StrParmsAddFloat(struct StrParms *parms, const char *key, float value);

/* Copies the value of `key` with its NUL into `out` of `len` bytes. 0; -2
 * when the key is absent (`out` untouched); -22 for a NULL argument or when
 * the value does not fit: for 0 < len <= its length `out` then holds "", for
 * len <= 0 it is untouched. */
OSAL_EXPORT int StrParmsGetStr(const struct StrParms *parms, const char *key, char *out, int len);

/* Reads the value of `key` as atoi does (leading blanks, a sign, digits up to
 * the first other character; 0 when there are none), clamped to INT_MIN and
 * INT_MAX beyond the int range. 0; -22 for a NULL argument, an absent key or
 * a value of 256 characters or more, `out` then untouched and only
 * StrParmsGetStr's line logged for the last two. */
OSAL_EXPORT int StrParmsGetInt(const struct StrParms *parms, const char *key, int *out);

/* Reads the value of `key` as atof does, rounded to float. Results and lines
 * as StrParmsGetInt. */
OSAL_EXPORT int StrParmsGetFloat(const struct StrParms *parms, const char *key, float *out);

/* Removes `key` and its value; an absent key changes and logs nothing. */
OSAL_EXPORT void StrParmsDel(struct StrParms *parms, const char *key);

/* 1 when `key` is present (whatever its value), 0 when absent, -22 for a
 * NULL set or key. */
OSAL_EXPORT int StrParmsHasKey(const struct StrParms *parms, const char *key);

#ifdef __cplusplus
}
#endif

#endif /* OSAL_STR_PARMS_H */
