#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the whole test suite under valgrind: memcheck, then helgrind.
#   scripts/valgrind.sh [memcheck|helgrind ...]   (default: both)
# Uses its own build tree (build/valgrind, no sanitizers); every test program
# runs through scripts/valgrind-run.sh, death-test children included.
# OSAL_JOBS sets the parallel jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

tools=("$@")
[ ${#tools[@]} -gt 0 ] || tools=(memcheck helgrind)
jobs=${OSAL_JOBS:-$(nproc)}
build=build/valgrind
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSAL_WERROR=ON \
  -DOSAL_BUILD_BENCH=OFF -DOSAL_BUILD_EXAMPLES=OFF \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/scripts/valgrind-run.sh" >/dev/null
cmake --build "$build" -j "$jobs"
# Left out: the install test (it builds clients, no library code of its own
# runs) and the format tool's corrupted-file corpus (about 1,750 runs of the
# tool; it runs under AddressSanitizer in the asan stage instead).
skip='^(InstallTest|LogfmtFuzzTest)\.'
for tool in "${tools[@]}"; do
  echo "== valgrind $tool"
  OSAL_VALGRIND_TOOL=$tool ctest --test-dir "$build" -j "$jobs" --output-on-failure \
    --timeout 600 -E "$skip"
done
