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
# Rounds: ROUNDS=n runs the rows of the queue and the plain worker (or what
# the extra flags select) n times, one process per round, each round with its
# rows interleaved at random, and prints per row the ratio queue / plain
# worker over the rounds: min, median, max, and in how many rounds the queue
# did at least as well (higher throughput; lower latency, memory or time).
# CPUS pins every round (taskset); BINS names other builds of the bench to
# interleave with this one, round by round (one table each). The memory rows
# run in processes of their own, where the resident set means something.
#   ROUNDS=30 CPUS=2,3 scripts/bench-queue.sh
#   ROUNDS=30 CPUS=2,3 BINS="build/release/bench/msg_queue_bench /tmp/old/msg_queue_bench" scripts/bench-queue.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${ROUNDS:-}" ]; then scripts/install-deps.sh jq; else scripts/install-deps.sh; fi
[ "${1:-}" = "--" ] && shift

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target msg_queue_bench >/dev/null
bin=build/release/bench/msg_queue_bench
[ "$(id -u)" -eq 0 ] || echo "bench-queue: not root: SCHED_FIFO is refused, those rows run without it" >&2

if [ -n "${ROUNDS:-}" ]; then
  read -r -a bins <<<"${BINS:-$bin}"
  pin=()
  [ -z "${CPUS:-}" ] || pin=(taskset -c "$CPUS")
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  filter='^(throughput|lateness|fill)/(osal|plain)/'
  [ $# -eq 0 ] || filter=
  for ((r = 1; r <= ROUNDS; r++)); do
    for ((b = 0; b < ${#bins[@]}; b++)); do
      for f in ${filter:+"$filter"} '^memory/osal/' '^memory/plain/'; do
        "${pin[@]}" "${bins[b]}" --benchmark_enable_random_interleaving=true \
          --benchmark_out="$out/round.json" --benchmark_out_format=json \
          ${f:+--benchmark_filter="$f"} "$@" >/dev/null 2>&1
        jq -r --arg b "$b" '.benchmarks[] | select(.run_type == "iteration") |
            [$b, .name, (.items_per_second // 0), (.p99_us // 0), (.bytes_per_msg // 0), (.rss_per_msg // 0)] | @tsv' \
          "$out/round.json" >>"$out/rows.tsv"
        [ $# -eq 0 ] || break
      done
    done
    echo "bench-queue: round $r of $ROUNDS done" >&2
  done
  # One line per round, binary and row: the queue's value and the plain worker's.
  awk -F'\t' -v nbins="${#bins[@]}" -v names="${bins[*]}" '
    function row(name,   n, q, i, key) {
      # family/impl/args -> family/args
      n = split(name, q, "/"); key = q[1]
      for (i = 3; i <= n; i++) if (q[i] !~ /^(iterations:|real_time)/) key = key "/" q[i]
      return key
    }
    {
      b = $1; impl = $2; split(impl, p, "/"); who = p[2]
      key = row($2)
      if (p[1] == "throughput" || p[1] == "fill") { v[1] = $3; what[1] = "M msg/s"; hi[1] = 1; nv = 1 }
      else if (p[1] == "lateness") { v[1] = $4; what[1] = "p99 us"; hi[1] = 0; nv = 1 }
      else if (p[1] == "memory") { v[1] = $5; what[1] = "bytes/msg"; v[2] = $6; what[2] = "RSS/msg"; hi[1] = hi[2] = 0; nv = 2 }
      else next
      for (k = 1; k <= nv; k++) {
        id = b SUBSEP key " " what[k]
        if (!(id in seen)) { seen[id] = 1; order[b, ++rows[b]] = key " " what[k]; higher[id] = hi[k] }
        cnt[id, who]++
        val[id, who, cnt[id, who]] = (what[k] == "M msg/s" ? v[k] / 1e6 : v[k])
      }
    }
    function median(id, who, n,   i, j, t, a) {
      for (i = 1; i <= n; i++) a[i] = val[id, who, i]
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      split(names, bn, " ")
      for (b = 0; b < nbins; b++) {  # rows in name order
        for (i = 2; i <= rows[b]; i++) {
          t = order[b, i]; for (j = i - 1; j >= 1 && order[b, j] > t; j--) order[b, j + 1] = order[b, j]; order[b, j + 1] = t
        }
      }
      for (b = 0; b < nbins; b++) {
        printf "\n%s: ratio = queue / plain worker, per round\n", bn[b + 1]
        printf "%-40s %6s %10s %10s %7s %7s %7s %9s\n", "row", "rounds", "queue", "plain", "min", "median", "max", "as good"
        for (i = 1; i <= rows[b]; i++) {
          id = b SUBSEP order[b, i]
          n = cnt[id, "osal"] < cnt[id, "plain"] ? cnt[id, "osal"] : cnt[id, "plain"]
          if (n == 0) continue
          good = 0; delete rr
          for (k = 1; k <= n; k++) {
            q = val[id, "osal", k]; pl = val[id, "plain", k]
            r = pl != 0 ? q / pl : 0
            rr[k] = r
            if ((higher[id] && r >= 1) || (!higher[id] && r <= 1)) good++
          }
          for (k = 1; k <= n; k++) val[id, "ratio", k] = rr[k]
          mn = rr[1]; mx = rr[1]; for (k = 2; k <= n; k++) { if (rr[k] < mn) mn = rr[k]; if (rr[k] > mx) mx = rr[k] }
          printf "%-40s %6d %10.2f %10.2f %6.2fx %6.2fx %6.2fx %5d/%-3d\n", order[b, i], n,
            median(id, "osal", n), median(id, "plain", n), mn, median(id, "ratio", n), mx, good, n
        }
      }
    }' "$out/rows.tsv"
  exit 0
fi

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
