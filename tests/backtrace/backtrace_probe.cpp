// SPDX-License-Identifier: Apache-2.0
// Runs DumpBacktrace and GetBacktraceStr in a fresh process against copies of
// libosal.so that a test has put in a folder of its own, and writes what it
// saw to standard output, one event a line:
//
//   dlopen <file> <flags>        libunwind.z.so is opened (by anyone)
//   log <level> <tag> <text>     the library logs a line
//   dump <result>                DumpBacktrace returned
//   str null                     GetBacktraceStr returned null
//   str [<i>=<name>]...          GetBacktraceStr's non-empty entries
//   heap +<bytes>                heap growth since heap-mark (glibc's arena)
//
//   backtrace_probe <folder> <command>...
//
// <folder> is where libosal.so must have come from (exit status 2
// otherwise). Commands: dump, str, frames=<n> (the count the scripted test
// unwinder returns), heap-mark, heap-check. Leaks are found at exit by
// LeakSanitizer in sanitized builds; the heap commands need the thread cache
// of glibc's allocator turned off (GLIBC_TUNABLES=glibc.malloc.tcache_count=0)
// to be exact.
#include <dlfcn.h>
#include <malloc.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osal/backtrace.h"
#include "platform_log.h"

extern "C" {
// Counts every opening of the unwinder: the test program is searched first,
// so this definition serves libosal.so's calls too.
void *dlopen(const char *file, int flags)
{
    using DlopenFn = void *(*)(const char *, int);
    static const auto real = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && std::strcmp(file, "libunwind.z.so") == 0) {
        std::printf("dlopen %s %d\n", file, flags);
    }
    return real(file, flags);
}
}

namespace {

void PrintLine(void *, const PlatformLogRecord *record)
{
    std::printf("log %d %s %s\n", record->level, record->tag != nullptr ? record->tag : "(none)",
                record->text);
}

size_t HeapInUse()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

std::string Folder(const std::string &path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return "";
    }
    std::string full(resolved);
    size_t slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(0, slash);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> <command>...\n", argv[0]);
        return 2;
    }
    Dl_info self{};
    char want[PATH_MAX];
    if (dladdr(reinterpret_cast<void *>(&DumpBacktrace), &self) == 0 || self.dli_fname == nullptr ||
        realpath(argv[1], want) == nullptr || Folder(self.dli_fname) != want) {
        std::fprintf(stderr, "libosal.so not taken from %s\n", argv[1]);
        return 2;
    }
    PlatformLogSetSink(PrintLine, nullptr);

    size_t mark = HeapInUse();
    for (int a = 2; a < argc; a++) {
        std::string command(argv[a]);
        if (command == "dump") {
            int n = DumpBacktrace();
            std::printf("dump %d\n", n);
        } else if (command == "str") {
            char **trace = GetBacktraceStr();
            if (trace == nullptr) {
                std::printf("str null\n");
                continue;
            }
            std::printf("str");
            for (int i = 0; i < 20; i++) {
                if (trace[i][0] != '\0') {
                    std::printf(" %d=%s", i, trace[i]);
                }
                free(trace[i]);
            }
            free(trace);
            std::printf("\n");
        } else if (command.rfind("frames=", 0) == 0) {
            setenv("OSAL_TEST_FAKE_FRAMES", command.c_str() + 7, 1);
        } else if (command == "heap-mark") {
            mark = HeapInUse();
        } else if (command == "heap-check") {
            long long growth = static_cast<long long>(HeapInUse()) - static_cast<long long>(mark);
            std::printf("heap %+lld\n", growth);
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
    }
    PlatformLogSetSink(nullptr, nullptr);
    return 0;
}
