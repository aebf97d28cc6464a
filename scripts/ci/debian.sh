#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage debian: the Debian packages, built as a packager builds them
# (dpkg-buildpackage -us -uc -b) in a copy of this tree, checked by lintian
# (no error, no warning; overrides only with their reason beside them), then
# unpacked into an empty folder. A small client (tests/install/consumer) is
# built against only what the packages hold, by find_package and by
# pkg-config, and run; so is every packaged tool.
#   scripts/ci/debian.sh           (work folder: build/ci-debian)
ci_name=debian
. "$(dirname "$0")/lib.sh"

ci_packages dpkg-dev debhelper fakeroot lintian
work=$ci_root/build/ci-debian
ci_dir=$work
rm -rf "$work"
mkdir -p "$work/src"
# The tree as a clean clone has it: no build trees, no repository.
tar -C "$ci_root" --exclude=./build --exclude=./.git -cf - . | tar -x -C "$work/src"

ci_log "dpkg-checkbuilddeps, dpkg-buildpackage -us -uc -b"
(cd "$work/src" && dpkg-checkbuilddeps) >"$work/checkbuilddeps.log" 2>&1 ||
  { cat "$work/checkbuilddeps.log"; ci_fail "build dependencies missing (debian/control)"; }
(cd "$work/src" && dpkg-buildpackage -us -uc -b -j"$ci_jobs") >"$work/build.log" 2>&1 ||
  { ci_show_log "$work/build.log"; ci_fail "dpkg-buildpackage"; }

# One version: debian/changelog's is project(osal VERSION ...)'s.
version=$(cd "$work/src" && dpkg-parsechangelog -SVersion)
project=$(sed -n 's/^project(osal VERSION \([0-9.]*\).*/\1/p' "$ci_root/CMakeLists.txt")
[ "$version" = "$project" ] ||
  ci_fail "debian/changelog has version $version, CMakeLists.txt $project: add a changelog entry"

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
checks=0
deb() { echo "$work/${1}_${version}_${arch}.deb"; }
for p in libosal0 libosal-dev osal-tools osal-platform-standins; do
  [ -f "$(deb "$p")" ] || ci_fail "package $p not built"
done

ci_log "lintian"
lintian --fail-on error,warning \
  "$work/osal_${version}_${arch}.changes" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; ci_fail "lintian"; }
checks=$((checks + 1))

# Each package holds its own part: the stand-ins nowhere but in theirs.
for p in libosal0 libosal-dev osal-tools; do
  if dpkg-deb -c "$(deb "$p")" | grep -E 'libplatform_log|libunwind\.z|platform_log\.h|osalPlatform'; then
    ci_fail "$p holds a stand-in"
  fi
done
checks=$((checks + 1))

root=$work/root
mkdir -p "$root"
for p in libosal0 libosal-dev osal-tools osal-platform-standins; do
  dpkg-deb -x "$(deb "$p")" "$root"
done
lib=$root/usr/lib/$multiarch
consumer=$ci_root/tests/install/consumer

ci_log "client by find_package(osal CONFIG)"
cmake -S "$consumer" -B "$work/cmake-client" -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$work/cmake-client.log" 2>&1 || { cat "$work/cmake-client.log"; ci_fail "client: configure"; }
osal_dir=$(sed -n 's/^osal_DIR:PATH=//p' "$work/cmake-client/CMakeCache.txt")
[ "$osal_dir" = "$lib/cmake/osal" ] || ci_fail "client found the CMake package in $osal_dir, not in the packages"
cmake --build "$work/cmake-client" >>"$work/cmake-client.log" 2>&1 ||
  { cat "$work/cmake-client.log"; ci_fail "client: build"; }
LD_LIBRARY_PATH=$lib "$work/cmake-client/osal_client" || ci_fail "client (find_package) failed"
checks=$((checks + 1))

ci_log "client by pkg-config osal"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/pc-client" "$consumer/main.cpp" \
  $(PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs osal) \
  -lplatform_log || ci_fail "client (pkg-config): build"
if readelf -d "$work/pc-client" | grep -E '\((RUNPATH|RPATH)\)'; then
  ci_fail "the pkg-config client carries a run path"
fi
LD_LIBRARY_PATH=$lib "$work/pc-client" || ci_fail "client (pkg-config) failed"
checks=$((checks + 1))

# The packaged tools run, and say the project's version.
for tool in "$root"/usr/bin/*; do
  [ -x "$tool" ] || continue
  ci_log "tool $(basename "$tool") --version"
  LD_LIBRARY_PATH=$lib "$tool" --version >"$work/tool.out" 2>&1 ||
    { cat "$work/tool.out"; ci_fail "$(basename "$tool") --version failed"; }
  grep -qF "$project" "$work/tool.out" ||
    { cat "$work/tool.out"; ci_fail "$(basename "$tool") --version does not say $project"; }
  checks=$((checks + 1))
done
ci_done checks "$checks"
