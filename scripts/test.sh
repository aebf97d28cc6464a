#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the whole test suite in each given preset (default: release),
# each in build/<preset>. Prints the failures' output, each distinct reason
# for skipped tests once, and per preset one summary line:
#   ci <preset>: ok|FAILED, <n> tests: <p> passed, <s> skipped, <f> failed (<t> s)
# The configure and build output is in build/<preset>/ci-configure.log and
# ci-build.log, CTest's in ci-ctest.log.
#   scripts/test.sh [release|debug|asan|tsan ...]
# OSAL_CI_JOBS sets the parallel jobs (default: the processor count, at most 8).
set -euo pipefail
ci_name=test
. "$(dirname "$0")/ci/lib.sh"

ci_packages
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release)
# preset <name>: the suite in that preset, with a summary of its own.
preset() { ci_begin "$1" && ci_preset "$1" && ci_test; }
# Every preset runs, whatever the one before found; the script fails after them.
ci_each preset "${presets[@]}"
