#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer target of the parameter sets with clang, the library
# under AddressSanitizer and UBSan, in build/fuzz, and runs it for a bounded
# time from the seed corpus in fuzz/corpus/str_parms. Fails on a finding; the
# input that found it is left in build/fuzz/artifacts/.
#   scripts/fuzz.sh [seconds]        (default 60)
# OSAL_JOBS limits the build's parallel jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "fuzz.sh: the run time must be a whole number of seconds" >&2; exit 2 ;;
esac
build=build/fuzz
jobs=${OSAL_JOBS:-$(nproc)}

echo "== fuzz: configure and build ($build)"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSAL_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DOSAL_BUILD_BENCH=OFF -DOSAL_BUILD_EXAMPLES=OFF \
  -DOSAL_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target str_parms_fuzz

# New inputs go to the build tree's corpus; the seeds in the tree stay as they are.
mkdir -p "$build/corpus/str_parms" "$build/artifacts"
echo "== fuzz: str_parms_fuzz for ${seconds} s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/bin/str_parms_fuzz" -max_total_time="$seconds" -max_len=600 -timeout=10 \
  -dict=fuzz/str_parms.dict -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
  "$build/corpus/str_parms" fuzz/corpus/str_parms
