#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the whole test suite under valgrind: memcheck, then helgrind.
#   scripts/valgrind.sh [memcheck|helgrind ...]   (default: both)
# Uses its own build tree (build/valgrind, no sanitizers); every test program
# runs through scripts/valgrind-run.sh, death-test children included. One
# summary line per tool (ci valgrind-<tool>: ...), with each skip reason once.
# OSAL_CI_JOBS sets the parallel jobs (default: the processor count, at most 8).
set -euo pipefail
ci_name=valgrind
. "$(dirname "$0")/ci/lib.sh"

ci_packages valgrind
tools=("$@")
[ ${#tools[@]} -gt 0 ] || tools=(memcheck helgrind)
for tool in "${tools[@]}"; do
  case $tool in
    memcheck | helgrind) ;;
    *) ci_fail "unknown tool $tool (memcheck or helgrind)" ;;
  esac
done
ci_build valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSAL_BUILD_BENCH=OFF -DOSAL_BUILD_EXAMPLES=OFF \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$ci_root/scripts/valgrind-run.sh" \
  -DOSAL_TEST_TIMEOUT_SCALE="$ci_timeout_scale_valgrind"
# Left out (counted as skipped): the install test (it builds clients, no
# library code of its own runs) and the format tool's corrupted-file corpus
# (about 1,750 runs of the tool; it runs under AddressSanitizer in the asan
# stage instead).
ci_left_out='^(InstallTest|LogfmtFuzzTest)\.'
ci_left_out_reason="not run under valgrind: the install test builds clients only, the format tool's corrupted-file corpus runs in the asan stage"
# helgrind looks for races between threads and for wrong use of locks: it has
# nothing to look at in tests whose programs (the test's own and the tools it
# runs) start no thread, and these run under memcheck only. (strace -f showed
# no clone with CLONE_THREAD in any of them; a test that starts one belongs
# elsewhere than in this list.)
one_thread='LogfmtDecodeTest|LogfmtUsageTest|LogfmtBadInputTest|LogfmtCheckTest|LogfmtOutputTest|LogfmtCommandLineTest|SymbolizeTest'
# tool <name>: the suite under that tool, with a summary of its own.
tool() {
  local ci_left_out=$ci_left_out ci_left_out_reason=$ci_left_out_reason
  if [ "$1" = helgrind ]; then
    ci_left_out="^(InstallTest|LogfmtFuzzTest|$one_thread)\\."
    ci_left_out_reason="$ci_left_out_reason; under helgrind also the tests whose programs start no thread (memcheck runs them)"
  fi
  ci_begin "valgrind-$1" && OSAL_VALGRIND_TOOL=$1 ci_test
}
# Every tool runs, whatever the one before found; the script fails after them.
ci_each tool "${tools[@]}"
