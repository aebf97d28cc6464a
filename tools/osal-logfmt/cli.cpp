// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace osal::logfmt {
namespace {

// The errno of the first write to standard output that failed; 0 while all
// have succeeded. The tool runs one subcommand on one thread.
int gWriteErrno = 0;

// Only the first failure is kept, since later ones may just follow from it. EIO stands in for an
// errno of 0, so a nonzero gWriteErrno marks failure.
void NoteWriteFailure()
{
    if (gWriteErrno == 0) {
        gWriteErrno = errno != 0 ? errno : EIO;
    }
}

}  // namespace

void Error(const std::string &message)
{
    std::fprintf(stderr, "osal-logfmt: %s\n", message.c_str());
}

bool Out(std::string_view text)
{
    if (gWriteErrno != 0) {
        return false;
    }
    // Without this reset, a stale errno from an earlier call could be recorded as the cause.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        NoteWriteFailure();
        return false;
    }
    return true;
}

bool OutFormatted(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring call uses up `args`, so the writing call needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The extra byte holds vsnprintf's NUL, which is not written out. A negative n, a formatting
    // error, yields empty text.
    std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1);
    (void)std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    return Out(std::string_view(text.data(), n > 0 ? static_cast<size_t>(n) : 0));
}

bool FlushOut()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        NoteWriteFailure();
    }
    return gWriteErrno == 0;
}

int FinishOutput(int status)
{
    if (!FlushOut()) {
        Error(std::string("cannot write the output: ") + std::strerror(gWriteErrno));
        return kExitTrouble;
    }
    return status;
}

}  // namespace osal::logfmt
