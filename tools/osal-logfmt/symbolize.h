// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_LOGFMT_SYMBOLIZE_H
#define OSAL_LOGFMT_SYMBOLIZE_H

// osal-logfmt symbolize: frame lines of a log ("#NN pc <relative pc>
// <module> (BuildId: <hex>)") get the function, file and line of their pc,
// inlined frames included, from the build's debug files, found by build ID.
// Built only where elfutils' libdw is (OSAL_LOGFMT_HAVE_LIBDW).

namespace osal::logfmt {

// Runs the subcommand; argv[0] is "symbolize". Returns the tool's exit
// status: 0 every frame line symbolised, 1 some were not (a build ID no
// debug file has, a frame without build ID, or a pc without line
// information), 2 wrong usage or a file that cannot be read.
int RunSymbolize(int argc, char **argv);

// Its row of the tool's command table: the usage after "osal-logfmt ", and
// what its --help shows after the usage line.
extern const char kSymbolizeSynopsis[];
extern const char kSymbolizeHelp[];

}  // namespace osal::logfmt

#endif  // OSAL_LOGFMT_SYMBOLIZE_H
