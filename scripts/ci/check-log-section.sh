#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check-log-section.sh <build dir>: every format that libosal.so's objects put
# into the osal_log_fmt section is still in the linked library's section, as
# many times as there are logging sites (nothing dropped by --gc-sections,
# nothing merged), and the section is allocated and read-only.
set -euo pipefail
build=$1
lib=$(readlink -f "$build/lib/libosal.so")
objects=$(find "$build/src/CMakeFiles/osal.dir" -name '*.o' | sort)
formats() { readelf -p osal_log_fmt "$@" 2>/dev/null | sed -n 's/^ *\[ *[0-9a-f]*\]  //p' | sort; }
# shellcheck disable=SC2086
want=$(formats $objects)
have=$(formats "$lib")
[ -n "$want" ] || { echo "check-log-section: no formats in the objects of $build"; exit 1; }
if [ "$want" != "$have" ]; then
  echo "check-log-section: $lib's osal_log_fmt differs from its objects' (< objects, > library):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
# readelf -S -W columns after the name: type, address, offset, size, entry size, flags.
flags=$(readelf -W -S "$lib" | awk '{ for (i = 1; i <= NF; i++) if ($i == "osal_log_fmt") print $(i + 6) }')
case $flags in
  *W*|"") echo "check-log-section: osal_log_fmt flags '$flags': not allocated read-only"; exit 1 ;;
  *A*) ;;
  *) echo "check-log-section: osal_log_fmt flags '$flags': not allocated"; exit 1 ;;
esac
echo "check-log-section: $(echo "$have" | wc -l) formats kept in $lib (flags $flags)"
