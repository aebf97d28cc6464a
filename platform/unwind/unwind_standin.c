// SPDX-License-Identifier: Apache-2.0
/* Stand-in for the platform's unwinder library, libunwind.z.so.
 *
 * It exports one function, unw_backtrace, and does no stack walking of its
 * own: it asks a real unwinder for the raw trace and cuts its own frames off.
 * Which unwinder is fixed when the library is built (see CMakeLists.txt):
 *
 * - UNWIND_Z_LIBUNWIND_SONAME defined: the libunwind named by it (its own
 *   unw_backtrace, which walks 20 frames in a few hundred nanoseconds). That
 *   library exports unw_backtrace under the very name this one does, so it is
 *   never called by name, which would resolve to this library's own
 *   definition: it is opened with local binding and its unw_backtrace looked
 *   up through its own handle. Local binding also keeps the _Unwind_* and weak
 *   backtrace symbols it exports out of the process's global scope, so loading
 *   this library changes nothing in how the rest of the process unwinds
 *   exceptions. If the library cannot be opened at run time, the compiler
 *   runtime's unwinder below serves instead.
 * - otherwise: the compiler runtime's _Unwind_Backtrace, which is the
 *   unwinder the process already uses for exceptions (libgcc_s, or the LLVM
 *   unwinder in builds on the LLVM runtime).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <unwind.h>

#define UNWIND_Z_EXPORT __attribute__((visibility("default")))

/* Fills `buffer` with up to `size` return addresses of the calling thread's
 * stack, innermost first, and returns how many it stored. Index 0 is the
 * caller's own frame (the address the call of unw_backtrace returns to),
 * index 1 its caller's, and so on; nothing of this library appears. At most
 * kStoreMax addresses are stored whatever `size` is; a NULL buffer or a size
 * below 1 stores nothing and gives 0. Safe on any thread. */
UNWIND_Z_EXPORT int unw_backtrace(void **buffer, int size);

enum {
    kStoreMax = 128,    /* addresses stored per call at most */
    kOwnFramesMax = 4,  /* frames of this library a raw trace may begin with */
    kRawMax = kStoreMax + kOwnFramesMax
};

typedef int (*RawTraceFn)(void **buffer, int size);

struct TraceState {
    void **buffer;
    int size;
    int count;
};

static _Unwind_Reason_Code CollectFrame(struct _Unwind_Context *context, void *arg)
{
    struct TraceState *state = (struct TraceState *)arg;
    if (state->count >= state->size) {
        return _URC_END_OF_STACK;
    }
    uintptr_t ip = (uintptr_t)_Unwind_GetIP(context);
    if (ip == 0) {
        return _URC_END_OF_STACK;
    }
    state->buffer[state->count++] = (void *)ip;
    return _URC_NO_REASON;
}

/* The compiler runtime's unwinder: raw trace from this library's own frames
 * on. */
static int CompilerRuntimeTrace(void **buffer, int size)
{
    struct TraceState state = {buffer, size, 0};
    (void)_Unwind_Backtrace(CollectFrame, &state); /* the count tells how far it got */
    return state.count;
}

/* The raw tracer, chosen once when the library is loaded; never null after. */
static _Atomic(RawTraceFn) gRawTrace = CompilerRuntimeTrace;

__attribute__((constructor)) static void ChooseUnwinder(void)
{
#ifdef UNWIND_Z_LIBUNWIND_SONAME
    /* Never closed: the chosen entry point lives as long as this library. */
    void *libunwind = dlopen(UNWIND_Z_LIBUNWIND_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (libunwind == NULL) {
        return;
    }
    RawTraceFn trace = (RawTraceFn)dlsym(libunwind, "unw_backtrace");
    if (trace == NULL || trace == &unw_backtrace) {
        (void)dlclose(libunwind); /* unusable; the compiler runtime serves */
        return;
    }
    atomic_store_explicit(&gRawTrace, trace, memory_order_release);
#endif
}

/* noinline: __builtin_return_address(0) must be the address in the caller. */
__attribute__((noinline)) int unw_backtrace(void **buffer, int size)
{
    if (buffer == NULL || size < 1) {
        return 0;
    }
    if (size > kStoreMax) {
        size = kStoreMax;
    }
    void *raw[kRawMax];
    RawTraceFn trace = atomic_load_explicit(&gRawTrace, memory_order_acquire);
    int n = trace(raw, size + kOwnFramesMax);

    /* The caller's frame is the one that returns where this call returns;
     * everything before it belongs to this library. Should it not be found,
     * only this function's own frame is dropped. */
    void *caller = __builtin_extract_return_addr(__builtin_return_address(0));
    int first = n > 0 ? 1 : 0;
    for (int i = 0; i < n && i < kOwnFramesMax; i++) {
        if (raw[i] == caller) {
            first = i;
            break;
        }
    }
    int stored = 0;
    for (int i = first; i < n && stored < size; i++) {
        buffer[stored++] = raw[i];
    }
    return stored;
}
