#!/usr/bin/env bash
# consumer_test.sh <build dir> <consumer source dir> <c++ compiler> <c compiler>
set -euo pipefail
build=$1 src=$2 cxx=$3 cc=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/osal-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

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
cmake -S "$src" -B "$work/cmake-client" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake-client" >/dev/null
"$work/cmake-client/osal_client"

echo "== pkg-config osal"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$work/pc-client" "$src/main.cpp" $(pkg-config --cflags --libs osal) \
  -L"$libdir" -lplatform_log
"$work/pc-client"
