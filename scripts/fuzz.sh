#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (the parameter sets, the log stand-in's
# renderer) with clang, the code under AddressSanitizer and UBSan, in
# build/fuzz, and runs each from its seed corpus in fuzz/corpus/<name> for
# half of the given time. Fails on a finding; the input that found it is left
# in build/fuzz/artifacts/.
#   scripts/fuzz.sh [seconds]        (default 60, both targets together)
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
  -DOSAL_BUILD_FUZZ=ON -DOSAL_BUILD_TESTS=OFF -DOSAL_BUILD_BENCH=OFF -DOSAL_BUILD_EXAMPLES=OFF \
  -DOSAL_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target str_parms_fuzz platform_log_fuzz
first=$((seconds > 1 ? seconds / 2 : 1))
second=$((seconds - first > 0 ? seconds - first : 1))

# New inputs go to the build tree's corpus; the seeds in the tree stay as they are.
mkdir -p "$build/corpus/str_parms" "$build/corpus/platform_log" "$build/artifacts"
echo "== fuzz: str_parms_fuzz for ${first} s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/bin/str_parms_fuzz" -max_total_time="$first" -max_len=600 -timeout=10 \
  -dict=fuzz/str_parms.dict -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
  "$build/corpus/str_parms" fuzz/corpus/str_parms
echo "== fuzz: platform_log_fuzz for ${second} s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/bin/platform_log_fuzz" -max_total_time="$second" -max_len=600 -timeout=10 \
  -dict=fuzz/platform_log.dict -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
  "$build/corpus/platform_log" fuzz/corpus/platform_log
