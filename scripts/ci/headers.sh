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
listed=$(sed -n 's/^set(OSAL_PUBLIC_HEADERS \(.*\))$/\1/p' "$ci_root/src/CMakeLists.txt")
listedC=$(sed -n 's/^set(OSAL_C_HEADERS \(.*\))$/\1/p' "$ci_root/src/CMakeLists.txt")
# Each compile and each list entry is one check.
checks=0 failed=0 cxx=0 c=0
for header in "$include"/osal/*.h; do
  name=$(basename "$header" .h)
  unit=$(printf '#include "osal/%s.h"\n#include "osal/%s.h"\ntypedef int osal_header_check;\n' "$name" "$name")
  for compiler in g++ clang++; do
    if ! echo "$unit" | "$compiler" -std=c++17 "${flags[@]}" -x c++ -; then
      echo "[$ci_name] osal/$name.h does not compile alone as C++17 with $compiler"
      failed=$((failed + 1))
    fi
    checks=$((checks + 1))
  done
  cxx=$((cxx + 1)) checks=$((checks + 1))
  case " $listed " in *" $name "*) ;; *)
    echo "[$ci_name] osal/$name.h is missing from OSAL_PUBLIC_HEADERS in src/CMakeLists.txt"
    failed=$((failed + 1)) ;;
  esac
  if grep -q 'extern "C"' "$header" || [ "$name" = export ]; then
    for compiler in gcc clang; do
      if ! echo "$unit" | "$compiler" -std=c11 "${flags[@]}" -x c -; then
        echo "[$ci_name] osal/$name.h does not compile alone as C11 with $compiler"
        failed=$((failed + 1))
      fi
      checks=$((checks + 1))
    done
    c=$((c + 1)) checks=$((checks + 1))
    case " $listedC " in *" $name "*) ;; *)
      echo "[$ci_name] osal/$name.h is missing from OSAL_C_HEADERS in src/CMakeLists.txt"
      failed=$((failed + 1)) ;;
    esac
  fi
done
ci_log "$cxx headers as C++17 with g++ and clang++, $c of them also as C11 with gcc and clang"
ci_done checks "$checks" 0 "$failed"
