#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage packager: the library configured, built and staged as a
# distribution build does it for a device: cross-compiled for arm64 with the
# flags Buildroot's CMake packages pass, into a root that has no GoogleTest,
# Google Benchmark or libelf, and installed with DESTDIR into a staging folder.
# Twice: with the platform stand-ins (the default) and without them (a device
# that has its own). Checks what was staged with scripts/ci/check-installed.sh
# (the files each layout holds, a version node on every exported symbol, the
# run paths, that no staged file names the staging folder or the source tree,
# the installed programs' --version under qemu-user), then builds
# tests/install/consumer in each staged root as another package would: with
# the stand-ins; without them and without a log service (find_package must
# refuse, saying why); with a platform's log package staged beside the library
# and in a folder of its own. A static build is refused with a clear message.
#   scripts/ci/packager.sh         (build trees: build/ci-packager-*)
ci_name=packager
. "$(dirname "$0")/lib.sh"

ci_packages g++-aarch64-linux-gnu binutils qemu-user
emulator="/usr/bin/qemu-aarch64 -L /usr/aarch64-linux-gnu"
version=$(sed -n 's/^project(osal VERSION \([0-9.]*\).*/\1/p' "$ci_root/CMakeLists.txt")
checks=0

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
  "$ci_root/scripts/ci/check-installed.sh" --standins "$([ "$standins" = ON ] && echo yes || echo no)" \
    --forbid "$stage" --forbid "$ci_root" --emulator "$emulator" --version "$version" "$stage" /usr \
    >"$ci_dir/ci-check-installed.log" 2>&1 ||
    { cat "$ci_dir/ci-check-installed.log"; ci_fail "$tree: the staged tree"; }
  checks=$((checks + 1))
  ci_log "$tree: staged $(find "$stage" -type f | wc -l) files, stand-ins $standins"
}

# consumer <build dir> <name> [cmake arguments...]: tests/install/consumer
# built in the staged root of <build dir> as another package of the same build
# would be (the root as its find root, the CMake package found there) into
# <build dir>/<name>.
consumer() {
  local tree=$ci_root/build/$1 out=$ci_root/build/$1/$2
  shift 2
  rm -rf "$out"
  cmake -S "$ci_root/tests/install/consumer" -B "$out" \
    -DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DCMAKE_FIND_ROOT_PATH="$tree/staging" -DCMAKE_PREFIX_PATH=/usr "$@" >"$out.log" 2>&1 &&
    cmake --build "$out" >>"$out.log" 2>&1
}

staged ci-packager-standins ON
staged ci-packager-device OFF

ci_log "a consumer in the staged root, with the stand-ins"
consumer ci-packager-standins consumer || { cat "$ci_root/build/ci-packager-standins/consumer.log"; ci_fail "consumer"; }
# shellcheck disable=SC2086
$emulator "$ci_root/build/ci-packager-standins/consumer/osal_client" || ci_fail "consumer (stand-ins) failed"
# shellcheck disable=SC2086
$emulator "$ci_root/build/ci-packager-standins/consumer/osal_client_plain" ||
  ci_fail "consumer of the library alone (stand-ins) failed"
checks=$((checks + 1))

# Without the stand-ins a consumer needs the platform's log service in the
# root: without it, find_package says so (rather than a link that fails on
# libosal.so's references into it); with the platform's packages staged (here
# the stand-ins' log library, its header and the unwinder, as a platform's
# packages install them, without osal's CMake files for them) it builds, and
# it and the installed programs run.
ci_log "a consumer in the staged root, without the stand-ins"
device=$ci_root/build/ci-packager-device
if consumer ci-packager-device consumer-alone; then
  ci_fail "a consumer was built without any log service in the staged root"
fi
grep -q "needs the platform's log service" "$device/consumer-alone.log" ||
  { cat "$device/consumer-alone.log"; ci_fail "a consumer without a log service fails without saying why"; }
checks=$((checks + 1))
cp -a "$ci_root"/build/ci-packager-standins/staging/usr/lib/{libplatform_log.so*,libunwind.z.so} \
  "$device/staging/usr/lib/"
cp -a "$ci_root/build/ci-packager-standins/staging/usr/include/platform_log.h" "$device/staging/usr/include/"
consumer ci-packager-device consumer || { cat "$device/consumer.log"; ci_fail "consumer (the platform's log service)"; }
# shellcheck disable=SC2086
$emulator "$device/consumer/osal_client" || ci_fail "consumer (the platform's log service) failed"
# shellcheck disable=SC2086
$emulator "$device/consumer/osal_client_plain" ||
  ci_fail "consumer of the library alone (the platform's log service) failed"
"$ci_root/scripts/ci/check-installed.sh" --forbid "$device/staging" --forbid "$ci_root" \
  --emulator "$emulator" --version "$version" "$device/staging" /usr >"$device/ci-check-platform.log" 2>&1 ||
  { cat "$device/ci-check-platform.log"; ci_fail "the staged tree with the platform's log service"; }
checks=$((checks + 1))

# A platform's log package with a folder of its own, named to the CMake
# package: a client of the library alone links (the linker is told where
# libosal.so's dependency lies).
ci_log "a consumer in the staged root, the platform's log service in a folder of its own"
own=$device/staging/usr/lib/platform-log
mkdir -p "$own" "$device/staging/usr/include/platform-log"
mv "$device"/staging/usr/lib/libplatform_log.so* "$own/"
mv "$device/staging/usr/include/platform_log.h" "$device/staging/usr/include/platform-log/"
consumer ci-packager-device consumer-own-folder -DOSAL_PLATFORM_LOG_LIBRARY="$own/libplatform_log.so" \
  -DOSAL_PLATFORM_LOG_INCLUDE_DIR="$device/staging/usr/include/platform-log" ||
  { cat "$device/consumer-own-folder.log"; ci_fail "consumer (the platform's log service in its own folder)"; }
checks=$((checks + 1))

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
checks=$((checks + 1))
ci_done "packager checks" "$checks"
