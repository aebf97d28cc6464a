#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# consumer_test.sh <build dir> <consumer source dir> <c++ compiler> <c compiler>
# Optional, from the build: OSAL_CONSUMER_TOOLCHAIN (toolchain file) and
# OSAL_CONSUMER_CMAKE_ARGS (its settings, -D...),
# OSAL_CONSUMER_CXXFLAGS, OSAL_CONSUMER_LDFLAGS, OSAL_CONSUMER_LIBS (compile and
# link flags, libraries last), OSAL_CONSUMER_EMULATOR (runs the clients).
set -euo pipefail
build=$1 src=$2 cxx=$3 cc=$4
toolchain=()
work=$(mktemp -d "${TMPDIR:-/tmp}/osal-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# A cross toolchain searches its target root only: the prefix is a root too.
read -r -a toolchain_args <<<"${OSAL_CONSUMER_CMAKE_ARGS:-}"
[ -z "${OSAL_CONSUMER_TOOLCHAIN:-}" ] ||
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$OSAL_CONSUMER_TOOLCHAIN" -DCMAKE_FIND_ROOT_PATH="$prefix"
    "${toolchain_args[@]}")
read -r -a emulator <<<"${OSAL_CONSUMER_EMULATOR:-}"
read -r -a cxxflags <<<"${OSAL_CONSUMER_CXXFLAGS:-}"
read -r -a ldflags <<<"${OSAL_CONSUMER_LDFLAGS:-}"
read -r -a libs <<<"${OSAL_CONSUMER_LIBS:-}"

root=$(cd "$src/../../.." && pwd)  # the source tree (the build tree lies inside or beside it)

# runpath <elf file>: its RUNPATH and RPATH entries, one a line.
runpath() {
  readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' | tr ':' '\n'
}
# no_path_in <tree> <path> <what>: no installed file names <path>, neither in
# text nor in an ELF file's run path. Debug information is left out: the
# compiler records the build folder there, and distributions remap it.
no_path_in() {
  local tree=$1 path=$2 what=$3 found f
  found=$(grep -rlIF -- "$path" "$tree" || true)
  [ -z "$found" ] || { echo "installed files name $what ($path):"; echo "$found"; exit 1; }
  while IFS= read -r -d '' f; do
    if [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && runpath "$f" | grep -qF -- "$path"; then
      echo "$f has a run path into $what: $(runpath "$f" | tr '\n' ' ')"; exit 1
    fi
  done < <(find "$tree" -type f -print0)
}

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libosal.so -print -quit)")
for f in include/osal/thread.h include/osal/msg_queue.h include/osal/str_parms.h \
         include/osal/uevent.h include/osal/memfd.h include/osal/clock.h include/osal/backtrace.h \
         include/osal/singleton.h include/platform_log.h; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
for f in libosal.so libplatform_log.so libunwind.z.so pkgconfig/osal.pc cmake/osal/osalConfig.cmake; do
  [ -e "$libdir/$f" ] || { echo "missing $libdir/$f"; exit 1; }
done
no_path_in "$prefix" "$root" "the source or build tree"
# libosal.so finds the unwinder beside itself (the toolchain may add folders
# of its own, such as a libc++ outside the system's).
runpath "$libdir/libosal.so" | grep -qxF '$ORIGIN' ||
  { echo "libosal.so's run path lacks \$ORIGIN: $(runpath "$libdir/libosal.so")"; exit 1; }

echo "== find_package(osal CONFIG REQUIRED)"
cmake -S "$src" -B "$work/cmake-client" -DCMAKE_PREFIX_PATH="$prefix" "${toolchain[@]}" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake-client" >/dev/null
"${emulator[@]}" "$work/cmake-client/osal_client"

# pc_client <output> <pkg-config arguments...>: a client linked by pkg-config's flags.
pc_client() {
  local out=$1
  shift
  # shellcheck disable=SC2046
  "$cxx" "${cxxflags[@]}" "${ldflags[@]}" -std=c++17 -o "$out" "$src/main.cpp" \
    $(pkg-config "$@" --cflags --libs osal) -lplatform_log "${libs[@]}"
}

echo "== pkg-config osal"
PKG_CONFIG_PATH=$libdir/pkgconfig pc_client "$work/pc-client"
# The library is found where the system (here: LD_LIBRARY_PATH) says, not
# through a run path the package put into the client.
! runpath "$work/pc-client" | grep -qF -- "$prefix" ||
  { echo "the pkg-config client has a run path into the prefix: $(runpath "$work/pc-client")"; exit 1; }
LD_LIBRARY_PATH=$libdir "${emulator[@]}" "$work/pc-client"

echo "== staged: DESTDIR, then pkg-config with PKG_CONFIG_SYSROOT_DIR"
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /opt/osal >/dev/null
no_path_in "$stage" "$stage" "the staging folder"
stagedlib=$(dirname "$(find "$stage" -name libosal.so -print -quit)")
PKG_CONFIG_LIBDIR=$stagedlib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage pc_client "$work/staged-client"
! runpath "$work/staged-client" | grep -qF -- "$work" ||
  { echo "the staged client has a run path into the staging folder: $(runpath "$work/staged-client")"; exit 1; }
LD_LIBRARY_PATH=$stagedlib "${emulator[@]}" "$work/staged-client"
