#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The message queue beside its peers (a plain mutex + condition variable +
# priority-queue worker, boost::asio, libuv): builds the release preset, runs
# every row of bench/msg_queue with REPS repetitions (default 5) interleaved
# at random in one run, prints the table of medians with the queue's ratio to
# each peer, then instructions per message of each under callgrind. Run as
# root for the SCHED_FIFO rows. Extra Google Benchmark flags go after "--".
#   scripts/bench-queue.sh [-- --benchmark_filter=...]
#   REPS=9 scripts/bench-queue.sh
#   CALLGRIND=0 scripts/bench-queue.sh   (no instruction counts)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
[ "${1:-}" = "--" ] && shift

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target msg_queue_bench >/dev/null
bin=build/release/bench/msg_queue_bench
[ "$(id -u)" -eq 0 ] || echo "bench-queue: not root: SCHED_FIFO is refused, those rows run without it" >&2

"$bin" --benchmark_repetitions="${REPS:-5}" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true "$@"

[ "${CALLGRIND:-1}" = 0 ] && exit 0
echo
echo "Instructions per message (callgrind, every thread, one round of 100,000 after a warm-up round;"
echo "valgrind runs one thread at a time, so random delays are mostly due by the time they are taken)"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/cg" "$bin" \
  --benchmark_filter='^instructions/' >"$out/log" 2>&1; then
  cat "$out/log" >&2
  exit 1
fi
# Each dump is named instructions/<impl>/random:<0|1>/messages:<n>.
for f in "$out"/cg.*; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  ir=$(sed -n 's/^totals: //p' "$f")
  [ -n "$name" ] && [ -n "$ir" ] && echo "$name $ir"
done | awk '
  { split($1, p, "/"); n = p[4]; sub("messages:", "", n); v[p[3], p[2]] = $2 / n }
  END {
    split("osal plain asio libuv", impls, " ")
    printf "%-30s %9s %9s %9s %9s   %7s %7s %7s\n", "workload", "osal", "plain", "asio", "libuv", "/plain", "/asio", "/libuv"
    split("random:0 random:1", wls, " ")
    label["random:0"] = "delay 0"; label["random:1"] = "delays in [0, 1 ms]"
    for (w = 1; w <= 2; w++) {
      wl = wls[w]
      printf "%-30s", label[wl]
      for (i = 1; i <= 4; i++) printf " %9.0f", v[wl, impls[i]]
      printf "  "
      for (i = 2; i <= 4; i++) printf " %6.2fx", v[wl, impls[i]] ? v[wl, "osal"] / v[wl, impls[i]] : 0
      printf "\n"
    }
  }'
# Where the queue's own instructions go, by function (self cost), at delay 0.
for f in "$out"/cg.*; do
  if grep -q '^desc: Trigger: Client Request: instructions/osal/random:0/' "$f"; then
    echo
    echo "The queue at delay 0, by function (self instructions over the whole round):"
    callgrind_annotate --threshold=95 "$f" 2>/dev/null | sed -n '/file:function/,$p' | sed 1,2d |
      sed -E 's/\(([a-z]|std::|osal::)[^()]*\)//g' | cut -c1-160 | sed -n 1,16p  # reads it all: no SIGPIPE under pipefail
  fi
done
