// SPDX-License-Identifier: Apache-2.0
// Frames with their module: pc, load base, path, relative pc and GNU build ID,
// from a snapshot of the loaded modules that a signal handler can read.
#include "backtrace/frames.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "log/log.h"

namespace osal::internal {
namespace {

constexpr const char *kTag = "DEBUG";
constexpr int kModulesMax = 256;

using UnwBacktraceFn = int (*)(void **buffer, int size);

// The frame capture's own entry point into the unwinder; set once, never
// cleared (the library stays loaded).
std::atomic<UnwBacktraceFn> gFramesUnwBacktrace{nullptr};

struct Module {
    uintptr_t base;   // load bias: address in memory - address in the file
    uintptr_t start;  // lowest address of its loadable segments
    uintptr_t end;    // one past the highest
    unsigned int pathSize;  // strlen(path)
    unsigned int buildIdSize;
    unsigned char buildId[BACKTRACE_BUILD_ID_SIZE];
    char path[BACKTRACE_PATH_SIZE];
};

// A snapshot of the loaded modules, sorted by start. Written only while no
// reader holds it and it is not published; readers count themselves in
// `readers` for as long as they read it.
struct ModuleTable {
    std::atomic<int> readers{0};
    int count = 0;
    Module modules[kModulesMax];
};

// Two tables: the published one, read by captures (signal handlers
// included), and the one the next snapshot is written into.
ModuleTable gTables[2];
std::atomic<ModuleTable *> gPublished{nullptr};
std::mutex gSnapshotMutex;  // one snapshot writer at a time; never taken by a capture

// Copies the GNU build ID found in the notes [notes, notes + size) into
// `module`; false without one.
bool ReadBuildId(const unsigned char *notes, size_t size, Module *module)
{
    size_t pos = 0;
    while (pos + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + pos, sizeof(header));
        pos += sizeof(header);
        const size_t nameSize = (header.n_namesz + 3u) & ~size_t{3};
        const size_t descSize = (header.n_descsz + 3u) & ~size_t{3};
        if (nameSize > size - pos || descSize > size - pos - nameSize) {
            return false;
        }
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(notes + pos, "GNU", 4) == 0) {
            const size_t kept = std::min<size_t>(header.n_descsz, BACKTRACE_BUILD_ID_SIZE);
            std::memcpy(module->buildId, notes + pos + nameSize, kept);
            module->buildIdSize = static_cast<unsigned int>(kept);
            return true;
        }
        pos += nameSize + descSize;
    }
    return false;
}

void CopyPath(const char *from, Module *module)
{
    size_t size = strnlen(from, BACKTRACE_PATH_SIZE - 1);
    std::memcpy(module->path, from, size);
    module->path[size] = '\0';
    module->pathSize = static_cast<unsigned int>(size);
}

int AddModule(struct dl_phdr_info *info, size_t, void *data)
{
    auto *table = static_cast<ModuleTable *>(data);
    if (table->count == kModulesMax) {
        return 1;  // full: the rest stays unknown
    }
    Module &module = table->modules[table->count];
    module = Module{};
    module.base = info->dlpi_addr;
    module.start = UINTPTR_MAX;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_memsz > 0) {
            module.start = std::min<uintptr_t>(module.start, info->dlpi_addr + ph.p_vaddr);
            module.end = std::max<uintptr_t>(module.end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
    }
    if (module.start >= module.end) {
        return 0;  // nothing mapped
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_NOTE &&
            ReadBuildId(reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr),
                        ph.p_memsz, &module)) {
            break;
        }
    }
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        CopyPath(info->dlpi_name, &module);
    } else {
        // The program itself is listed without a name.
        char exe[BACKTRACE_PATH_SIZE];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        exe[n > 0 ? n : 0] = '\0';
        CopyPath(exe, &module);
    }
    table->count++;
    return 0;
}

void TakeSnapshot()
{
    std::lock_guard<std::mutex> lock(gSnapshotMutex);
    ModuleTable *published = gPublished.load(std::memory_order_acquire);
    ModuleTable *next = published == &gTables[0] ? &gTables[1] : &gTables[0];
    // Readers that took `next` while it was still published finish their
    // capture; new ones see it unpublished and leave it alone.
    while (next->readers.load(std::memory_order_seq_cst) != 0) {
        sched_yield();
    }
    next->count = 0;
    (void)dl_iterate_phdr(AddModule, next);
    std::sort(next->modules, next->modules + next->count,
              [](const Module &a, const Module &b) { return a.start < b.start; });
    gPublished.store(next, std::memory_order_seq_cst);
}

// The published snapshot, counted as read until Release; null before the
// first snapshot.
ModuleTable *Acquire()
{
    for (;;) {
        ModuleTable *table = gPublished.load(std::memory_order_seq_cst);
        if (table == nullptr) {
            return nullptr;
        }
        table->readers.fetch_add(1, std::memory_order_seq_cst);
        if (gPublished.load(std::memory_order_seq_cst) == table) {
            return table;
        }
        table->readers.fetch_sub(1, std::memory_order_release);  // replaced meanwhile
    }
}

void Release(ModuleTable *table)
{
    if (table != nullptr) {
        table->readers.fetch_sub(1, std::memory_order_release);
    }
}

const Module *FindModule(const ModuleTable &table, uintptr_t pc)
{
    const Module *first = table.modules;
    const Module *last = table.modules + table.count;
    // The first module starting after pc; the one before it may hold pc.
    const Module *after = std::upper_bound(first, last, pc,
                                           [](uintptr_t p, const Module &m) { return p < m.start; });
    if (after == first) {
        return nullptr;
    }
    const Module *candidate = after - 1;
    return pc < candidate->end ? candidate : nullptr;
}

// Fills `frame` for `pc`; `hint` is the module of the frame before (frames
// of one module tend to follow each other), and becomes this frame's.
void ResolveIn(const ModuleTable *table, uintptr_t pc, BacktraceFrame *frame, const Module **hint)
{
    frame->pc = pc;
    const Module *module = *hint;
    if (module == nullptr || pc < module->start || pc >= module->end) {
        module = table != nullptr ? FindModule(*table, pc) : nullptr;
        *hint = module;
    }
    if (module == nullptr) {
        frame->moduleBase = 0;
        frame->relPc = pc;
        frame->modulePath[0] = '\0';
        frame->buildIdSize = 0;
        return;
    }
    frame->moduleBase = module->base;
    frame->relPc = pc - module->base;
    std::memcpy(frame->modulePath, module->path, module->pathSize + 1);
    std::memcpy(frame->buildId, module->buildId, module->buildIdSize);
    frame->buildIdSize = module->buildIdSize;
}

// Captures frames of the caller's caller on: `skip` return addresses after
// CaptureReturnAddresses's own are dropped. Fills `frames`, at most
// `maxFrames`, and returns how many.
int FillFrames(void **pcs, int captured, int skip, BacktraceFrame *frames, int maxFrames)
{
    ModuleTable *table = Acquire();
    const Module *hint = nullptr;
    int n = 0;
    for (int i = skip; i < captured && n < maxFrames; i++) {
        ResolveIn(table, reinterpret_cast<uintptr_t>(pcs[i]), &frames[n++], &hint);
    }
    Release(table);
    return n;
}

int ClampFrames(int maxFrames)
{
    return std::min(maxFrames, static_cast<int>(BACKTRACE_FRAMES_MAX));
}

}  // namespace

int PrepareFrames()
{
    UnwBacktraceFn entry = gFramesUnwBacktrace.load(std::memory_order_acquire);
    if (entry == nullptr) {
        void *library = dlopen("libunwind.z.so", RTLD_NOW);
        if (library == nullptr) {
            OSAL_LOGE(kTag, "%{public}s: dlopen libunwind.z.so fail!", "BacktracePrepare");
            return -1;
        }
        entry = reinterpret_cast<UnwBacktraceFn>(dlsym(library, "unw_backtrace"));
        if (entry == nullptr) {
            OSAL_LOGE(kTag, "%{public}s: dlsym unw_backtrace fail!", "BacktracePrepare");
            return -1;  // the library stays open; the next call opens it again
        }
        // A first run does whatever the unwinder sets up once (its caches,
        // its own lookups), so that a capture in a signal handler finds it done.
        void *pcs[BACKTRACE_FRAMES_MAX + 2];
        (void)entry(pcs, BACKTRACE_FRAMES_MAX + 2);
        gFramesUnwBacktrace.store(entry, std::memory_order_release);
        // cppcheck-suppress resourceLeak ; the unwinder stays loaded for good
    }
    // The log helper reads the library's build identifier once: read it here,
    // where its one-time set-up may lock.
    (void)LogBuildId();
    TakeSnapshot();
    return 0;
}

bool FramesPrepared()
{
    return gFramesUnwBacktrace.load(std::memory_order_acquire) != nullptr &&
           gPublished.load(std::memory_order_acquire) != nullptr;
}

__attribute__((noinline)) int CaptureReturnAddresses(void **pcs, int size)
{
    UnwBacktraceFn entry = gFramesUnwBacktrace.load(std::memory_order_acquire);
    if (entry == nullptr) {
        return 0;
    }
    int n = entry(pcs, size);
    __asm__ volatile("" : "+r"(n));  // keeps this frame: no tail call
    return std::clamp(n, 0, size);
}

void ResolveFrame(uintptr_t pc, BacktraceFrame *frame)
{
    ModuleTable *table = Acquire();
    const Module *hint = nullptr;
    ResolveIn(table, pc, frame, &hint);
    Release(table);
}

void LogFrame(int level, int index, const BacktraceFrame &frame)
{
    const auto rel = static_cast<unsigned long>(frame.relPc);
    if (frame.buildIdSize > 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        char hex[2 * BACKTRACE_BUILD_ID_SIZE + 1];
        for (unsigned int i = 0; i < frame.buildIdSize; i++) {
            hex[size_t{2} * i] = kHex[frame.buildId[i] >> 4];
            hex[size_t{2} * i + 1] = kHex[frame.buildId[i] & 0xf];
        }
        hex[size_t{2} * frame.buildIdSize] = '\0';
        OSAL_LOG(level, kTag, "#%{public}02d pc %{public}016lx  %{public}s (BuildId: %{public}s)",
                 index, rel, frame.modulePath, hex);
    } else if (frame.modulePath[0] != '\0') {
        OSAL_LOG(level, kTag, "#%{public}02d pc %{public}016lx  %{public}s", index, rel,
                 frame.modulePath);
    } else {
        OSAL_LOG(level, kTag, "#%{public}02d pc %{public}016lx  <unknown>", index, rel);
    }
}

}  // namespace osal::internal

using osal::internal::CaptureReturnAddresses;
using osal::internal::FramesPrepared;
using osal::internal::PrepareFrames;

int BacktracePrepare(void)
{
    return PrepareFrames();
}

int BacktraceGetFrames(BacktraceFrame *frames, int maxFrames)
{
    if (frames == nullptr || maxFrames < 0) {
        return -1;
    }
    if (!FramesPrepared() && PrepareFrames() != 0) {
        return -1;
    }
    // pcs[0] lies in CaptureReturnAddresses, pcs[1] here: frames start at 2.
    void *pcs[BACKTRACE_FRAMES_MAX + 2];
    const int captured = CaptureReturnAddresses(pcs, osal::internal::ClampFrames(maxFrames) + 2);
    int n = osal::internal::FillFrames(pcs, captured, 2, frames, maxFrames);
    __asm__ volatile("" : "+r"(n));
    return n;
}

int BacktraceDumpFrames(int maxFrames)
{
    if (maxFrames < 0) {
        return -1;
    }
    if (!FramesPrepared() && PrepareFrames() != 0) {
        return -1;
    }
    void *pcs[BACKTRACE_FRAMES_MAX + 2];
    const int captured = CaptureReturnAddresses(pcs, osal::internal::ClampFrames(maxFrames) + 2);
    int n = 0;
    for (int i = 2; i < captured; i++) {
        BacktraceFrame frame;
        osal::internal::ResolveFrame(reinterpret_cast<uintptr_t>(pcs[i]), &frame);
        osal::internal::LogFrame(osal::internal::kLogInfo, n++, frame);
    }
    __asm__ volatile("" : "+r"(n));
    return n;
}
