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
version=$(sed -n 's/^project(osal VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
check=("$root/scripts/ci/check-installed.sh" --standins yes --version "$version"
  --emulator "${OSAL_CONSUMER_EMULATOR:-}")

# runpath <elf file>: its RUNPATH and RPATH entries, one a line.
runpath() {
  readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' | tr ':' '\n'
}

echo "== installed into $prefix, outside the build tree"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libosal.so -print -quit)")
"${check[@]}" --forbid "$root" --forbid "$build" "" "$prefix"

echo "== find_package(osal CONFIG REQUIRED)"
cmake -S "$src" -B "$work/cmake-client" -DCMAKE_PREFIX_PATH="$prefix" "${toolchain[@]}" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake-client" >/dev/null
"${emulator[@]}" "$work/cmake-client/osal_client"
"${emulator[@]}" "$work/cmake-client/osal_client_plain"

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
"${check[@]}" --forbid "$stage" --forbid "$root" --forbid "$build" "$stage" /opt/osal
stagedlib=$(dirname "$(find "$stage" -name libosal.so -print -quit)")
PKG_CONFIG_LIBDIR=$stagedlib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage pc_client "$work/staged-client"
! runpath "$work/staged-client" | grep -qF -- "$work" ||
  { echo "the staged client has a run path into the staging folder: $(runpath "$work/staged-client")"; exit 1; }
LD_LIBRARY_PATH=$stagedlib "${emulator[@]}" "$work/staged-client"
