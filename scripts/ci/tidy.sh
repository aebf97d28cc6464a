#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage tidy: clang-tidy (the checks of .clang-tidy, tests/.clang-tidy for
# the tests) over every translation unit of the tree in compile_commands.json
# of a clang build, with each public header's own unit; any finding fails.
#   scripts/ci/tidy.sh [build dir]   (default: configure build/ci-lint, clang)
# Only the tree's own files are analysed and reported (GoogleTest's sources and
# headers are not).
ci_name=tidy
. "$(dirname "$0")/lib.sh"

ci_packages clang clang-tidy
ci_lint_tree "${1:-}"
build=$ci_dir
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy) || ci_fail "run-clang-tidy not found"
log=$build/ci-tidy.log
ci_log "clang-tidy over $build/compile_commands.json"
own="^$ci_root/(include|src|platform|tests|examples|tools|bench|fuzz)/"
rc=0
"$tidy" -p "$build" -j "$ci_jobs" -quiet -header-filter="$own" "^$ci_root/" >"$log" 2>&1 || rc=$?
# A finding starts "<file>:<line>:<column>: warning|error: "; its check's
# name may come lines later.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -c -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' || true)
if [ $rc -ne 0 ] || [ "$findings" -ne 0 ]; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -v -E '^[0-9]+ warnings? generated\.$|^clang-tidy-1[0-9] |^Suppressed [0-9]+ warnings|^Use -header-filter=' |
    head -n 300
  ci_fail "$findings findings"
fi
ci_done units "$ci_units"
