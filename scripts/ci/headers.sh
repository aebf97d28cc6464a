#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage headers: each public header compiles alone (included first, and
# twice) with -Wall -Wextra -Werror -pedantic, as C++17 with g++ and clang++,
# and the C-compatible ones (those with extern "C", and export.h) also as C11
# with gcc and clang. The check is the tree's own (the osal_header_check
# objects of src/CMakeLists.txt, which every build compiles with its
# compilers): this stage builds only those objects, once with each compiler
# pair, and checks that the lists they are made from name every header.
#   scripts/ci/headers.sh   (build trees: build/ci-headers-gcc, build/ci-headers-clang)
ci_name=headers
. "$(dirname "$0")/lib.sh"

ci_packages g++ clang
# Each list entry and each header's unit with each compiler is one check.
checks=0 failed=0 cxx=0 c=0

# listed <name> <list of src/CMakeLists.txt>: the header is in that list.
listed() {
  checks=$((checks + 1))
  case " $(sed -n "s/^set($2 \(.*\))$/\1/p" "$ci_root/src/CMakeLists.txt") " in *" $1 "*) ;; *)
    echo "[$ci_name] osal/$1.h is missing from $2 in src/CMakeLists.txt"
    failed=$((failed + 1)) ;;
  esac
}

for header in "$ci_root"/include/osal/*.h; do
  name=$(basename "$header" .h)
  listed "$name" OSAL_PUBLIC_HEADERS
  cxx=$((cxx + 1))
  if grep -q 'extern "C"' "$header" || [ "$name" = export ]; then
    listed "$name" OSAL_C_HEADERS
    c=$((c + 1))
  fi
done

# The header check's objects with one compiler pair; a unit that does not
# compile is shown and counted, and the others are still compiled.
ci_targets=(osal_header_check)
for pair in "gcc g++" "clang clang++"; do
  read -r cc cxxc <<<"$pair"
  CC=$cc CXX=$cxxc ci_configure "ci-headers-$cc" -DBUILD_TESTING=OFF -DOSAL_BUILD_EXAMPLES=OFF
  units=$(find "$ci_dir/src/header_check" -name '*.c*' | wc -l)
  log=$ci_dir/ci-build.log
  ci_log "build the header check in $ci_dir"
  if ! cmake --build "$ci_dir" -j "$ci_jobs" --target osal_header_check -- -k 0 >"$log" 2>&1; then
    broken=$(grep -c '^FAILED:' "$log" || true)
    grep -E -A12 '^FAILED:' "$log" | head -n 120
    [ "$broken" -gt 0 ] || { ci_show_log "$log"; ci_fail "build of the header check with $cxxc"; }
    failed=$((failed + broken))
  fi
  checks=$((checks + units))
done
ci_log "$cxx headers as C++17 with g++ and clang++, $c of them also as C11 with gcc and clang"
ci_done checks "$checks" 0 "$failed"
