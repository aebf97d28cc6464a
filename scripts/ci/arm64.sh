#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage arm64: the whole tree cross-built for 64-bit Arm with Debian's
# g++-aarch64-linux-gnu (GoogleTest built from its source with it), and the
# whole suite run under qemu-user through CTest's emulator; children of death
# tests are re-executed through the emulator as well.
#   scripts/ci/arm64.sh            (build tree: build/ci-arm64)
# The benchmarks are not built here: Google Benchmark exists on this machine
# for amd64 only, and arm64 runtime packages must not be installed on the host
# (qemu's sysroot loader would pick up the host's arm64 libc and hang).
ci_name=arm64
. "$(dirname "$0")/lib.sh"

ci_packages g++-aarch64-linux-gnu qemu-user
ci_build ci-arm64 -DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchains/aarch64-linux-gnu.cmake" \
  -DOSAL_BUILD_BENCH=OFF -DOSAL_TEST_TIMEOUT_SCALE="$ci_timeout_scale_emulated"

# A cross build has no format database where the target root lacks libelf:
# the build host exports it from the target library with its own osal-logfmt.
# Checked here: the host's tool (built in build/ci-arm64-host) reads the arm64
# libosal.so, the database is named by that library's build identifier, holds
# every format of its section at the section's offsets, with the levels the
# library records.
ci_log "the host's osal-logfmt export on the arm64 libosal.so"
host=$ci_root/build/ci-arm64-host
mkdir -p "$host"
{ cmake --fresh -S "$ci_root" -B "$host" -G Ninja -DBUILD_TESTING=OFF -DOSAL_BUILD_EXAMPLES=OFF &&
  cmake --build "$host" -j "$ci_jobs" --target osal-logfmt; } >"$host/ci-build.log" 2>&1 ||
  { ci_show_log "$host/ci-build.log"; ci_fail "the host's osal-logfmt"; }
target_lib=$(readlink -f "$ci_dir/lib/libosal.so")
db=$host/arm64-formats
rm -rf "$db"
mkdir -p "$db"
"$host/bin/osal-logfmt" export --output "$db" "$target_lib" >"$host/export.log" 2>&1 ||
  { cat "$host/export.log"; ci_fail "osal-logfmt export of the arm64 library"; }
build_id=$(readelf -n "$target_lib" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
identifier=0x${build_id:6:2}${build_id:4:2}${build_id:2:2}${build_id:0:2}
jsonl=$db/osal-formats-$identifier.jsonl
[ -f "$jsonl" ] || { ls -l "$db"; ci_fail "no database $jsonl for the arm64 library"; }
want=$(readelf -p osal_log_fmt "$target_lib" | sed -n 's/^ *\[ *\([0-9a-f]*\)\].*/\1/p' |
  while read -r o; do echo $((16#$o)); done)
have=$(sed -n 's/.*"offset":\([0-9]*\).*/\1/p' "$jsonl")
if [ -z "$want" ] || [ "$want" != "$have" ]; then
  diff <(echo "$want") <(echo "$have") || true
  ci_fail "the database's offsets differ from the arm64 section's"
fi
# The library records the level of every call whose level is fixed where it
# is compiled (all but the frame lines, whose level is an argument).
levelled=$(grep -c '"level":"[a-z]*"' "$jsonl" || true)
[ "$levelled" -gt 0 ] || ci_fail "no format of the arm64 database has a level"
ci_log "$(echo "$have" | wc -l) formats of the arm64 library ($identifier) exported on the host"
ci_test
