#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage cppcheck: cppcheck (warning, performance and portability checks,
# with its GoogleTest and POSIX knowledge) over every translation unit of the
# tree in compile_commands.json; any finding fails. Suppressions: inline
# "// cppcheck-suppress <id>" or .cppcheck-suppressions, each with its reason.
#   scripts/ci/cppcheck.sh [build dir]   (default: configure build/ci-lint, clang)
ci_name=cppcheck
. "$(dirname "$0")/lib.sh"

ci_packages cppcheck clang
ci_lint_tree "${1:-}"
build=$ci_dir
log=$build/ci-cppcheck.log
ci_log "cppcheck over $build/compile_commands.json"
# cppcheck knows neither the compiler's predefined macros nor the system
# headers' macros: -D gives the one configuration checked, that of x86_64
# (the architecture #if chains, the memfd_create system call number that an
# #error guards). GoogleTest's own sources are left out.
rc=0
(cd "$ci_root" && cppcheck --project="$build/compile_commands.json" -i/usr/src/googletest \
  --enable=warning,performance,portability --library=googletest --library=posix --std=c++17 \
  -D__x86_64__ -DSYS_memfd_create=319 --inline-suppr --suppressions-list="$ci_root/.cppcheck-suppressions" \
  --error-exitcode=1 --quiet -j "$ci_jobs" \
  --template='{file}:{line}:{column}: {severity}: {message} [{id}]\n{code}') >"$log" 2>&1 || rc=$?
if [ $rc -ne 0 ] || [ -s "$log" ]; then
  head -n 300 "$log"
  ci_fail "$(grep -c '\[[A-Za-z]*\]$' "$log" || true) findings"
fi
ci_done units "$ci_units"
