#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library (release preset) and runs its demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target osal_demo
build/release/bin/osal_demo
