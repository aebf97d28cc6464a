// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_EXPORT_H
#define OSAL_EXPORT_H

/* OSAL_EXPORT marks a declaration as part of the library's public ABI;
 * everything else in libosal.so is built with hidden visibility. An exported
 * class takes its members, its vtable and its type information along (callers
 * derive from it and delete through it); OSAL_HIDDEN keeps one of its members
 * (a private function or nested class that only the library uses) out of the
 * exported symbols again. */
#if defined(__GNUC__) || defined(__clang__)
#define OSAL_EXPORT __attribute__((visibility("default")))
#define OSAL_HIDDEN __attribute__((visibility("hidden")))
#else
#define OSAL_EXPORT
#define OSAL_HIDDEN
#endif

#endif /* OSAL_EXPORT_H */
