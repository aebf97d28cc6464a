#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage packager: the library configured, built and staged as a
# distribution build does it for a device: cross-compiled for arm64 with the
# flags Buildroot's CMake packages pass, into a root that has no GoogleTest,
# Google Benchmark or libelf, and installed with DESTDIR into a staging folder.
# Twice: with the platform stand-ins (the default) and without them (a device
# that has its own). Checks what was staged: the files each layout holds, the
# version node (OSAL_0 or a later one) on every exported symbol, libosal.so's run path
# ($ORIGIN alone), and that no staged file names the staging folder or the
# source tree. A static build is refused with a clear message.
#   scripts/ci/packager.sh         (build trees: build/ci-packager-*)
ci_name=packager
. "$(dirname "$0")/lib.sh"

ci_packages g++-aarch64-linux-gnu binutils

# staged <build dir> <standins ON|OFF>: configure and build like Buildroot,
# stage into <build dir>/staging, check the result.
staged() {
  local tree=$1 standins=$2
  ci_build "$tree" -DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DBUILD_SHARED_LIBS=ON -DOSAL_BUILD_EXAMPLES=OFF -DOSAL_INSTALL_STANDINS="$standins"
  grep -q 'Manually-specified variables were not used' "$ci_dir/ci-configure.log" &&
    { ci_show_log "$ci_dir/ci-configure.log"; ci_fail "$tree: a switch was ignored"; }
  local stage=$ci_dir/staging
  rm -rf "$stage"
  DESTDIR=$stage cmake --install "$ci_dir" >"$ci_dir/ci-install.log" 2>&1 ||
    { ci_show_log "$ci_dir/ci-install.log"; ci_fail "$tree: install"; }
  local lib=$stage/usr/lib f
  for f in "$lib/libosal.so" "$lib/libosal.so.0" "$lib/pkgconfig/osal.pc" \
           "$lib/cmake/osal/osalConfig.cmake" "$lib/cmake/osal/osalConfigVersion.cmake" \
           "$stage/usr/include/osal/thread.h"; do
    [ -e "$f" ] || ci_fail "$tree: $f not staged"
  done
  for f in "$lib/libplatform_log.so.0" "$lib/libunwind.z.so" "$stage/usr/include/platform_log.h" \
           "$lib/cmake/osal/osalPlatformTargets.cmake"; do
    if [ "$standins" = ON ] && [ ! -e "$f" ]; then ci_fail "$tree: stand-in $f not staged"; fi
    if [ "$standins" = OFF ] && [ -e "$f" ]; then ci_fail "$tree: stand-in $f staged with OSAL_INSTALL_STANDINS=OFF"; fi
  done
  local named
  named=$(grep -rlF -e "$stage" -e "$ci_root" "$stage" || true)
  [ -z "$named" ] || ci_fail "$tree: staged files name the staging folder or the source tree: $named"
  local runpath
  runpath=$(readelf -d "$lib/libosal.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
  [ "$runpath" = '$ORIGIN' ] || ci_fail "$tree: libosal.so's run path is '$runpath', not \$ORIGIN"
  local unversioned
  unversioned=$(readelf --dyn-syms -W "$lib/libosal.so" |
    awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 !~ /@OSAL_0(\.[0-9]+)*$/ && $8 !~ /^OSAL_0(\.[0-9]+)*$/ { print $8 }')
  [ -z "$unversioned" ] || ci_fail "$tree: exported without a version node OSAL_0 or one inheriting it: $unversioned"
  PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage pkg-config --libs osal |
    grep -qF -- "-L$lib -losal" || ci_fail "$tree: pkg-config in the staged root does not give -L$lib"
  ci_log "$tree: staged $(find "$stage" -type f | wc -l) files, stand-ins $standins"
}

staged ci-packager-standins ON
staged ci-packager-device OFF

# A static build (Buildroot's BR2_STATIC_LIBS) is refused at configure time,
# with a message that says so.
refused=$ci_root/build/ci-packager-static
mkdir -p "$refused"
if cmake --fresh -S "$ci_root" -B "$refused" -G Ninja -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF \
    >"$refused/ci-configure.log" 2>&1; then
  ci_fail "BUILD_SHARED_LIBS=OFF configured"
fi
grep -q 'BUILD_SHARED_LIBS=OFF is not' "$refused/ci-configure.log" ||
  { ci_show_log "$refused/ci-configure.log"; ci_fail "BUILD_SHARED_LIBS=OFF refused without saying why"; }
ci_done "packager checks" 3
