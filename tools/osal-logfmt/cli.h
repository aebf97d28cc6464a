// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TOOLS_LOGFMT_CLI_H
#define OSAL_TOOLS_LOGFMT_CLI_H

// What every subcommand of osal-logfmt shares: the exit statuses, messages on
// standard error, standard output that remembers a failed write, and the
// table entry through which main() finds a subcommand, its usage and its help.
//
// A subcommand is one Command row in main.cpp's table; it writes through
// Out()/OutFormatted() only, so that a write that fails (a full disk, a
// closed pipe) makes the tool exit with kExitTrouble and one line saying so.

#include <string>
#include <string_view>

namespace osal::logfmt {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNotFound = 1;  // something did not decode, or check found a fault
inline constexpr int kExitTrouble = 2;   // wrong usage, a file that cannot be read or written

// "osal-logfmt: MESSAGE" on standard error.
void Error(const std::string &message);

// Writes to standard output. False once any write has failed (this one or an
// earlier one): a subcommand that writes much stops then.
bool Out(std::string_view text);
bool OutFormatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output; false once any write has failed.
bool FlushOut();

// Flushes standard output. When a write failed, reports it (once) and gives
// kExitTrouble; otherwise `status`. main() calls it after the subcommand.
int FinishOutput(int status);

struct Command {
    const char *name;      // "list"
    const char *synopsis;  // after "osal-logfmt ": "list [--json] LIB [DEBUGFILE]"
    const char *summary;   // one line for the tool's own --help
    const char *help;      // what `osal-logfmt NAME --help` shows after the usage line
    // Runs the subcommand; argv[0] is its name. Returns the exit status.
    // "-h"/"--help" among the arguments never reach it.
    int (*run)(int argc, char **argv);
};

// Reports `message`, then the usage of subcommand `command` (all of them
// when null or unknown) on standard error; returns kExitTrouble.
int UsageError(const std::string &message, const char *command);

}  // namespace osal::logfmt

#endif  // OSAL_TOOLS_LOGFMT_CLI_H
