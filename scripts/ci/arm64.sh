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
  -DOSAL_BUILD_BENCH=OFF
ci_test
