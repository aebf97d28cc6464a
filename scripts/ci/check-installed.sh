#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check-installed.sh [options] <root> <prefix>: checks an installed tree, the
# files of an install step configured for <prefix> that lie under <root><prefix>
# (<root> empty for a plain install, the DESTDIR of a staged one, the folder
# packages were unpacked into). The install test and the packager and debian
# CI stages all check their trees here:
#   - the files of the library and its development files are there, and the
#     platform stand-ins are there or not (--standins yes|no);
#   - no installed file names a forbidden path (--forbid, repeated: the
#     source tree, a build tree, a staging folder), in text or in an ELF
#     file's run path (debug information left out: it records the build
#     folder, and distributions remap it);
#   - libosal.so's run path holds $ORIGIN (it loads the unwinder beside
#     itself), each installed program's holds $ORIGIN/<bin to lib>: both find
#     what they need from any prefix;
#   - every symbol libosal.so exports carries one of its version nodes;
#   - pkg-config, with the root as its sysroot, gives the library's folder;
#   - each installed program runs "--version" from the tree with no
#     LD_LIBRARY_PATH (through --emulator's words for another architecture)
#     and says --version's version; only where the tree holds a log service
#     (libplatform_log.so.0), which a device tree without the stand-ins lacks.
# Each check says what it checked; the first failure ends the script (exit 1).
set -euo pipefail

standins=any forbid=() emulator=() version=
while [ $# -gt 2 ]; do
  case $1 in
    --standins) standins=$2; shift 2 ;;
    --forbid) forbid+=("$2"); shift 2 ;;
    --emulator) read -r -a emulator <<<"$2"; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) echo "check-installed: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: check-installed.sh [options] <root> <prefix>" >&2; exit 2; }
root=$1 prefix=$2
tree=$root$prefix
src=$(cd "$(dirname "$0")/../.." && pwd)

ok() { echo "check-installed: $*"; }
fail() { echo "check-installed: FAILED: $*"; exit 1; }
is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; }
# runpath <elf file>: its RUNPATH and RPATH entries, one a line.
runpath() {
  readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' | tr ':' '\n'
}

[ -d "$tree" ] || fail "no tree at $tree"
found=$(find "$tree" -name libosal.so -print -quit)
[ -n "$found" ] || fail "no libosal.so under $tree"
lib=$(dirname "$found")
libdir=${lib#"$tree"/}

# The files.
for f in "$lib/libosal.so" "$lib/libosal.so.0" "$lib/pkgconfig/osal.pc" \
         "$lib/cmake/osal/osalConfig.cmake" "$lib/cmake/osal/osalConfigVersion.cmake" \
         "$lib/cmake/osal/osalTargets.cmake"; do
  [ -e "$f" ] || fail "$f is missing"
done
for h in "$src"/include/osal/*.h; do
  [ -f "$tree/include/osal/${h##*/}" ] || fail "$tree/include/osal/${h##*/} is missing"
done
for f in "$lib/libplatform_log.so.0" "$lib/libplatform_log.so" "$lib/libunwind.z.so" \
         "$tree/include/platform_log.h" "$lib/cmake/osal/osalPlatformTargets.cmake"; do
  case $standins in
    yes) [ -e "$f" ] || fail "stand-in $f is missing" ;;
    no) [ ! -e "$f" ] || fail "stand-in $f is installed, though the stand-ins are not" ;;
  esac
done
ok "files of $tree (libraries in $libdir, stand-ins: $standins)"

# Nothing names a forbidden path.
for path in "${forbid[@]}"; do
  named=$(grep -rlIF -- "$path" "$tree" || true)
  [ -z "$named" ] || fail "installed files name $path: $named"
  while IFS= read -r -d '' f; do
    if is_elf "$f" && runpath "$f" | grep -qF -- "$path"; then
      fail "$f has a run path into $path: $(runpath "$f" | tr '\n' ' ')"
    fi
  done < <(find "$tree" -type f -print0)
  ok "no installed file names $path"
done

# Run paths: relative to the file's own folder, never to the prefix (a
# toolchain may add folders of its own, such as a libc++ outside the system's).
runpath "$lib/libosal.so" | grep -qxF '$ORIGIN' ||
  fail "libosal.so's run path lacks \$ORIGIN: $(runpath "$lib/libosal.so" | tr '\n' ' ')"
programs=()
if [ -d "$tree/bin" ]; then
  while IFS= read -r -d '' f; do
    is_elf "$f" && programs+=("$f")
  done < <(find "$tree/bin" -type f -print0 | sort -z)
fi
for f in "${programs[@]}"; do
  want="\$ORIGIN/$(realpath -m --relative-to="$(dirname "$f")" "$lib")"
  runpath "$f" | grep -qxF -- "$want" ||
    fail "${f##*/}'s run path lacks $want: $(runpath "$f" | tr '\n' ' ')"
done
ok "run paths: libosal.so \$ORIGIN, ${#programs[@]} programs \$ORIGIN/$(realpath -m --relative-to="$tree/bin" "$lib")"

# Every exported symbol in a version node of the library's.
unversioned=$(readelf --dyn-syms -W "$lib/libosal.so" |
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 !~ /@@?OSAL_[0-9.]+$/ && $8 !~ /^OSAL_[0-9.]+$/ { print $8 }')
[ -z "$unversioned" ] || fail "exported without a version node OSAL_*: $unversioned"
ok "every exported symbol carries a version node ($(readelf -V -W "$lib/libosal.so" |
  grep -o 'Name: OSAL_[0-9.]*' | sort -u | sed 's/Name: //' | tr '\n' ' ' | sed 's/ $//'))"

# pkg-config in the tree as a root.
if command -v pkg-config >/dev/null; then
  libs=$(PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --libs osal)
  case " $libs " in
    *" -L$lib -losal "*) ok "pkg-config: $libs" ;;
    *) fail "pkg-config gives '$libs', not -L$lib -losal" ;;
  esac
fi

# The programs run from the tree, finding the library through their run path.
if [ ${#programs[@]} -gt 0 ] && [ ! -e "$lib/libplatform_log.so.0" ]; then
  ok "programs not run: the tree holds no log service (libplatform_log.so.0)"
  programs=()
fi
for f in "${programs[@]}"; do
  out=$(env -u LD_LIBRARY_PATH "${emulator[@]}" "$f" --version 2>&1) ||
    fail "${f#"$root"} --version failed (rc $?): $out"
  [ -z "$version" ] || case $out in
    *"$version"*) ;;
    *) fail "${f#"$root"} --version does not say $version: $out" ;;
  esac
  ok "${f#"$root"} --version: $(echo "$out" | head -n 1)"
done
