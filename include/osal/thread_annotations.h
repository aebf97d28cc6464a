// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_THREAD_ANNOTATIONS_H
#define OSAL_THREAD_ANNOTATIONS_H

// Lock rules that clang's thread-safety analysis (-Wthread-safety) checks:
// which lock guards a field, which lock a function needs held or must not
// hold, which lock it takes or lets go. The library's classes declare their
// rules with them; with other compilers they expand to nothing. Installed
// only because the public classes' fields carry them.
//
//   OSAL_CAPABILITY("mutex")   a lock type
//   OSAL_SCOPED_CAPABILITY     a type that holds a lock while it lives
//   OSAL_GUARDED_BY(m)         a field read and written only with m held
//   OSAL_PT_GUARDED_BY(m)      the data a pointer field points to, likewise
//   OSAL_REQUIRES(m...)        a function called with m held
//   OSAL_EXCLUDES(m...)        a function called without m (it takes m)
//   OSAL_ACQUIRE(m...)         takes m and returns holding it
//   OSAL_RELEASE(m...)         lets go of m, held on entry
//   OSAL_RETURN_CAPABILITY(m)  returns (a reference to) m
//   OSAL_NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow;
//                                   each use says why at the spot

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define OSAL_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef OSAL_THREAD_ANNOTATION
#define OSAL_THREAD_ANNOTATION(x)
#endif

#define OSAL_CAPABILITY(x) OSAL_THREAD_ANNOTATION(capability(x))
#define OSAL_SCOPED_CAPABILITY OSAL_THREAD_ANNOTATION(scoped_lockable)
#define OSAL_GUARDED_BY(x) OSAL_THREAD_ANNOTATION(guarded_by(x))
#define OSAL_PT_GUARDED_BY(x) OSAL_THREAD_ANNOTATION(pt_guarded_by(x))
#define OSAL_REQUIRES(...) OSAL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OSAL_EXCLUDES(...) OSAL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OSAL_ACQUIRE(...) OSAL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OSAL_RELEASE(...) OSAL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OSAL_RETURN_CAPABILITY(x) OSAL_THREAD_ANNOTATION(lock_returned(x))
#define OSAL_NO_THREAD_SAFETY_ANALYSIS OSAL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // OSAL_THREAD_ANNOTATIONS_H
