#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the message queue's always-on figures cost: the queue bench's own rows
# (throughput at delay 0 and at random delays, without and with SCHED_FIFO;
# lateness of a FIFO burst) in the release build and in the same build with
# the counting compiled out (-DOSAL_QUEUE_COUNTING=OFF), ROUNDS rounds
# (default 9) in a random order of the two builds each round; prints each
# row's median of both and their ratio. Run as root for the SCHED_FIFO rows.
#   scripts/bench-queue-counting.sh
#   ROUNDS=15 TASKSET="taskset -c 2,3" scripts/bench-queue-counting.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

for v in ON OFF; do
  dir=build/bench-counting-$v
  cmake --preset release -B "$dir" -DOSAL_QUEUE_COUNTING=$v >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target msg_queue_bench >/dev/null
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
rounds=${ROUNDS:-9}
for ((r = 1; r <= rounds; r++)); do
  for v in $(printf 'ON\nOFF\n' | shuf); do
    ${TASKSET:-} build/bench-counting-$v/bench/msg_queue_bench \
      --benchmark_filter='^(throughput|lateness)/osal/' --benchmark_format=json \
      --benchmark_out="$out/$v-$r.json" --benchmark_out_format=json >/dev/null
  done
done
python3 - "$out" "$rounds" <<'EOF'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
rows = {}
for v in ("ON", "OFF"):
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{out}/{v}-{r}.json"))["benchmarks"]:
            name = b["name"].split("/iterations")[0]
            if b["name"].startswith("throughput/"):
                rows.setdefault(name, {}).setdefault(v, []).append(b["items_per_second"] / 1e6)
            elif "p99_us" in b:
                rows.setdefault(name + " p99_us", {}).setdefault(v, []).append(b["p99_us"])
print(f"{'row':<42} {'counting':>10} {'compiled out':>13} {'ratio':>7}   (medians of {rounds} rounds; throughput in M msg/s)")
for name, figures in sorted(rows.items()):
    on, off = statistics.median(figures["ON"]), statistics.median(figures["OFF"])
    print(f"{name:<42} {on:>10.3f} {off:>13.3f} {on / off if off else 0:>7.3f}")
EOF
