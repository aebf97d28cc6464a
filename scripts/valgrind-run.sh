#!/usr/bin/env bash
# Test launcher for scripts/valgrind.sh: runs one test program under the tool
# named by OSAL_VALGRIND_TOOL (memcheck by default). Listing the tests of a
# program (gtest discovery) runs it without valgrind.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${OSAL_VALGRIND_TOOL:-memcheck}
for a in "$@"; do
  case "$a" in --gtest_list_tests) exec "$@" ;; esac
done
# --fair-sched: a worker spinning in Run must not starve the thread that stops it.
common=(--error-exitcode=99 --trace-children=yes --child-silent-after-fork=yes --fair-sched=yes
  --suppressions="$here/tests/valgrind/$tool.supp" --quiet)
case "$tool" in
  memcheck) exec valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
              --show-leak-kinds=definite,indirect "${common[@]}" "$@" ;;
  helgrind) exec valgrind --tool=helgrind "${common[@]}" "$@" ;;
  *) echo "valgrind-run: unknown tool $tool" >&2; exit 2 ;;
esac
