#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage headers: each public header compiles alone (included first, and
# twice) with -Wall -Wextra -Werror -pedantic, as C++17 with g++ and clang++,
# and the C-compatible ones (those with extern "C", and export.h) also as C11
# with gcc and clang. Every build of the tree repeats the check with its own
# compiler (the osal_header_check objects of src/CMakeLists.txt); this stage
# checks that list is complete.
#   scripts/ci/headers.sh
ci_name=headers
. "$(dirname "$0")/lib.sh"

ci_packages g++ clang
include=$ci_root/include
flags=(-Wall -Wextra -Werror -pedantic -fsyntax-only -I"$include")
# Each compile and each list entry is one check.
checks=0 failed=0 cxx=0 c=0

# check <name> <language> <-std> <-x> <list of src/CMakeLists.txt> <compiler...>:
# the header's unit compiled alone in that language by each compiler, and the
# header looked up in that list.
check() {
  local name=$1 language=$2 std=$3 x=$4 list=$5 compiler
  shift 5
  for compiler in "$@"; do
    if ! echo "$unit" | "$compiler" -std="$std" "${flags[@]}" -x "$x" -; then
      echo "[$ci_name] osal/$name.h does not compile alone as $language with $compiler"
      failed=$((failed + 1))
    fi
    checks=$((checks + 1))
  done
  checks=$((checks + 1))
  case " $(sed -n "s/^set($list \(.*\))$/\1/p" "$ci_root/src/CMakeLists.txt") " in *" $name "*) ;; *)
    echo "[$ci_name] osal/$name.h is missing from $list in src/CMakeLists.txt"
    failed=$((failed + 1)) ;;
  esac
}

for header in "$include"/osal/*.h; do
  name=$(basename "$header" .h)
  unit=$(printf '#include "osal/%s.h"\n#include "osal/%s.h"\ntypedef int osal_header_check;\n' "$name" "$name")
  check "$name" C++17 c++17 c++ OSAL_PUBLIC_HEADERS g++ clang++
  cxx=$((cxx + 1))
  if grep -q 'extern "C"' "$header" || [ "$name" = export ]; then
    check "$name" C11 c11 c OSAL_C_HEADERS gcc clang
    c=$((c + 1))
  fi
done
ci_log "$cxx headers as C++17 with g++ and clang++, $c of them also as C11 with gcc and clang"
ci_done checks "$checks" 0 "$failed"
