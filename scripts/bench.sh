#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the release preset and runs the benchmarks: all of them, or those
# named (msg_queue, str_parms, uevent, backtrace, clock). Extra Google
# Benchmark flags go after "--".
#   scripts/bench.sh [name...] [-- --benchmark_filter=...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

names=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do names+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
[ ${#names[@]} -gt 0 ] || names=(msg_queue str_parms uevent backtrace clock)
for n in "${names[@]}"; do
  bin=build/release/bench/${n}_bench
  [ -x "$bin" ] || { echo "bench.sh: no benchmark $bin" >&2; continue; }
  echo "== $n"
  "$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
done
