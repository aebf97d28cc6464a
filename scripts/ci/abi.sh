#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage abi: libosal.so's exported symbols and binary interface.
# 1. The test tests/abi (which every other stage's suite runs too; here it
#    runs first and alone, as a fast failure): the table holds every function
#    and class member the public headers declare, nothing else but the vtables,
#    typeinfo and typeinfo names of the exported classes, each in the version
#    node of the release that added it (OSAL_0, then OSAL_0.2 inheriting it).
# 2. The binary interface against the baseline kept in the tree,
#    tests/abi/libosal.abi (libabigail's abidw/abidiff): a change that breaks
#    callers (a symbol gone, a changed signature, a class of the public
#    headers with another size or layout) fails; added symbols pass, with a
#    notice to renew the baseline.
#   scripts/ci/abi.sh              check (build tree: build/ci-abi)
#   scripts/ci/abi.sh --renew      write the baseline from this tree's build
# Renew the baseline when a change of the interface is intended, and commit
# it with the change; when the change breaks callers, bump the soname too (the
# major version in project(osal VERSION ...)) and start the version nodes in
# src/osal.map afresh.
ci_name=abi
. "$(dirname "$0")/lib.sh"

renew=false
case "${1:-}" in
  '') ;;
  --renew) renew=true ;;
  *) echo "usage: scripts/ci/abi.sh [--renew]" >&2; exit 2 ;;
esac

baseline=$ci_root/tests/abi/libosal.abi
ci_packages abigail-tools
ci_targets=(abi_test)
ci_build ci-abi -DCMAKE_BUILD_TYPE=RelWithDebInfo
lib=$ci_dir/lib/libosal.so

# The interface as abidw writes it, without the folder this tree was built in.
# (libabigail takes no comment before the root element: the licence line
# comes right after it.)
abi_of() {
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs "$1" | sed -e "s|'$ci_root/|'|g" -e '1a\
  <!-- SPDX-License-Identifier: Apache-2.0 -->\
  <!-- The interface of libosal.so as abidw reads it; renew with the script scripts/ci/abi.sh (option renew). -->'
}

if $renew; then
  abi_of "$lib" >"$baseline"
  echo "ci $ci_name: baseline renewed: ${baseline#"$ci_root"/} ($((SECONDS - ci_start)) s)"
  exit 0
fi

[ -f "$baseline" ] || ci_fail "no baseline ${baseline#"$ci_root"/}: write it with scripts/ci/abi.sh --renew"
report=$ci_dir/abidiff.txt
rc=0
abidiff "$baseline" "$lib" >"$report" 2>&1 || rc=$?
# abidiff reads a damaged baseline as an empty one and may still exit 0.
if [ $((rc & 3)) -ne 0 ] || grep -q -E 'parser error|Unknown content type|Assertion' "$report"; then
  cat "$report"
  ci_fail "abidiff could not read ${baseline#"$ci_root"/} (exit $rc)"
fi
if [ $rc -ne 0 ]; then
  added_only=true
  abidiff --no-added-syms "$baseline" "$lib" >/dev/null 2>&1 || added_only=false
  cat "$report"
  if $added_only; then
    ci_log "symbols added (compatible): renew the baseline with scripts/ci/abi.sh --renew"
  else
    ci_fail "the binary interface changed against ${baseline#"$ci_root"/}: if intended, renew it" \
      "with scripts/ci/abi.sh --renew (and bump the soname when callers break)"
  fi
fi
ci_log "binary interface as in ${baseline#"$ci_root"/}"
ci_test -R '^AbiTest\.'
