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

echo "== find_package(osal CONFIG REQUIRED)"
cmake -S "$src" -B "$work/cmake-client" -DCMAKE_PREFIX_PATH="$prefix" "${toolchain[@]}" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake-client" >/dev/null
"${emulator[@]}" "$work/cmake-client/osal_client"

echo "== pkg-config osal"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
"$cxx" "${cxxflags[@]}" "${ldflags[@]}" -std=c++17 -o "$work/pc-client" "$src/main.cpp" \
  $(pkg-config --cflags --libs osal) -L"$libdir" -lplatform_log "${libs[@]}"
"${emulator[@]}" "$work/pc-client"
