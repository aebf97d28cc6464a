#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang, the library under AddressSanitizer
# and UBSan, in build/fuzz, and runs each for a bounded time from its seed
# corpus in fuzz/corpus/<name>. A finding fails the target (the input that
# found it is left in build/fuzz/artifacts/<name>/); every target runs.
# One summary line: ci fuzz: ok|FAILED, <n> targets: ...
#   scripts/fuzz.sh [seconds]        (shared evenly by the targets; default 60)
# OSAL_CI_JOBS limits the build's parallel jobs (default: the processor
# count, at most 8).
set -euo pipefail
ci_name=fuzz
. "$(dirname "$0")/ci/lib.sh"

seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "fuzz.sh: the run time must be a whole number of seconds" >&2; exit 2 ;;
esac
# Each target's name and its longest input in bytes: the program
# <name>_fuzz from fuzz/<name>_fuzz.cpp, seeds in fuzz/corpus/<name>, the
# dictionary fuzz/<name>.dict where there is one.
targets=(
  "str_parms 600"
  "platform_log 600"
  "logfmt 4096"
)
per_target=$((seconds / ${#targets[@]} > 0 ? seconds / ${#targets[@]} : 1))

ci_packages clang libclang-rt-14-dev
names=()
for t in "${targets[@]}"; do names+=("${t%% *}_fuzz"); done
ci_targets=("${names[@]}")
CC=clang CXX=clang++ ci_build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSAL_BUILD_FUZZ=ON \
  -DBUILD_TESTING=OFF -DOSAL_BUILD_BENCH=OFF -DOSAL_BUILD_EXAMPLES=OFF \
  -DOSAL_SANITIZE=address,undefined

failed=0
for t in "${targets[@]}"; do
  name=${t%% *} max_len=${t##* }
  # New inputs go to the build tree's corpus; the seeds in the tree stay as they are.
  corpus=$ci_dir/corpus/$name artifacts=$ci_dir/artifacts/$name/ log=$ci_dir/fuzz-$name.log
  mkdir -p "$corpus" "$artifacts"
  dict=()
  [ ! -f "$ci_root/fuzz/$name.dict" ] || dict=(-dict="$ci_root/fuzz/$name.dict")
  ci_log "${name}_fuzz for ${per_target} s"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$ci_dir/bin/${name}_fuzz" -max_total_time="$per_target" -max_len="$max_len" -timeout=10 \
      "${dict[@]}" -artifact_prefix="$artifacts" -print_final_stats=1 \
      "$corpus" "$ci_root/fuzz/corpus/$name" >"$log" 2>&1; then
    ci_log "${name}_fuzz: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") runs, no finding"
  else
    ci_show_log "$log"
    ci_log "${name}_fuzz: FAILED, input in $artifacts"
    failed=$((failed + 1))
  fi
done
ci_done targets "${#targets[@]}" 0 "$failed"
