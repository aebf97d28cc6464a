// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_EXPORT_H
#define OSAL_EXPORT_H

/* Marks a declaration as part of the library's public ABI. Everything else in
 * libosal.so is built with hidden visibility. */
#if defined(__GNUC__) || defined(__clang__)
#define OSAL_EXPORT __attribute__((visibility("default")))
#else
#define OSAL_EXPORT
#endif

#endif /* OSAL_EXPORT_H */
