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
//   prepare <result>             BacktracePrepare returned
//   frames <result>              BacktraceGetFrames (up to 8 frames) returned
//   heap +<blocks>               malloc blocks (operator new's included) live now
//                                and not at heap-mark
//
//   backtrace_probe <folder> <command>...
//
// <folder> is where libosal.so must have come from (exit status 2
// otherwise). Commands: dump, str, prepare, frames, frames=<n> (the count the scripted test
// unwinder returns), heap-mark, heap-check. The heap commands count through
// the tests' malloc interposer (LiveAllocations: glibc builds without
// sanitizers; "heap +0" elsewhere); leaks are found at exit by LeakSanitizer
// in sanitized builds.
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/faults.h"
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

    long mark = osaltest::LiveAllocations();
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
        } else if (command == "prepare") {
            std::printf("prepare %d\n", BacktracePrepare());
        } else if (command == "frames") {
            BacktraceFrame frames[8];
            std::printf("frames %d\n", BacktraceGetFrames(frames, 8));
        } else if (command.rfind("frames=", 0) == 0) {
            setenv("OSAL_TEST_FAKE_FRAMES", command.c_str() + 7, 1);
        } else if (command == "heap-mark") {
            mark = osaltest::LiveAllocations();
        } else if (command == "heap-check") {
            std::printf("heap %+ld\n", osaltest::LiveAllocations() - mark);
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
    }
    PlatformLogSetSink(nullptr, nullptr);
    return 0;
}
