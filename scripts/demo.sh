#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library and its demo (release, no tests, no benchmarks: only a
# compiler and the build tools are installed for it) and runs the demo.
#   scripts/demo.sh                (build tree: build/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DOSAL_BUILD_EXAMPLES=ON -DOSAL_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target osal_demo
build/demo/bin/osal_demo
