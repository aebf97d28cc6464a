#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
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
# --soname-synonyms=somalloc=nouserintercepts: the tool replaces the C library's
# allocator only, not a test program's own malloc family (the allocation-fault
# interposer of tests/common/fault_alloc.cpp), which forwards to the C
# library's entry points and so still to the tool: every block stays tracked,
# and allocation faults reach the library under valgrind too.
common=(--error-exitcode=99 --trace-children=yes --child-silent-after-fork=yes --fair-sched=yes
  --soname-synonyms=somalloc=nouserintercepts
  --suppressions="$here/tests/valgrind/$tool.supp" --quiet)
case "$tool" in
  memcheck) exec valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
              --show-leak-kinds=definite,indirect "${common[@]}" "$@" ;;
  helgrind) exec valgrind --tool=helgrind "${common[@]}" "$@" ;;
  *) echo "valgrind-run: unknown tool $tool" >&2; exit 2 ;;
esac
