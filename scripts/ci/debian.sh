#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage debian: the Debian packages, built as a packager builds them
# (dpkg-buildpackage -us -uc: the source package and the binary ones) in a
# copy of this tree, checked by lintian (no error, no warning; overrides only
# with their reason beside them), with libosal0's symbols file held to the
# library's exports (any symbol added or gone fails the build). Built a second
# time in a folder of another name and length: every package the same, byte
# for byte. Then unpacked into an empty folder: the tree checked by
# check-installed.sh (the packaged tools run from it with no LD_LIBRARY_PATH),
# and the autopkgtest (debian/tests), which builds and runs
# tests/install/consumer by find_package and by pkg-config, run against it.
#   scripts/ci/debian.sh           (work folder: build/ci-debian)
ci_name=debian
. "$(dirname "$0")/lib.sh"

ci_packages dpkg-dev debhelper fakeroot lintian
work=$ci_root/build/ci-debian
ci_dir=$work
rm -rf "$work"
checks=0

# build <folder>: the packages from a clean copy of the tree (no build trees,
# no repository) in <folder>/src; they land in <folder>.
build() {
  local at=$1
  mkdir -p "$at/src"
  tar -C "$ci_root" --exclude=./build --exclude=./.git -cf - . | tar -x -C "$at/src"
  (cd "$at/src" && dpkg-checkbuilddeps) >"$at/checkbuilddeps.log" 2>&1 ||
    { cat "$at/checkbuilddeps.log"; ci_fail "build dependencies missing (debian/control)"; }
  if ! (cd "$at/src" && DPKG_GENSYMBOLS_CHECK_LEVEL=4 dpkg-buildpackage -us -uc -j"$ci_jobs") \
      >"$at/build.log" 2>&1; then
    if grep -q '^dpkg-gensymbols: error' "$at/build.log"; then
      sed -n '/^dpkg-gensymbols: /,/^dh_makeshlibs: error/p' "$at/build.log" | head -n 80
      ci_fail "debian/libosal0.symbols differs from libosal.so's exports (the diff above: + exported," \
        "- listed but gone): update the file"
    fi
    ci_show_log "$at/build.log"
    ci_fail "dpkg-buildpackage in $at"
  fi
}

ci_log "dpkg-buildpackage -us -uc in $work/a"
build "$work/a"
checks=$((checks + 1))

# One version: debian/changelog's is project(osal VERSION ...)'s.
version=$(cd "$work/a/src" && dpkg-parsechangelog -SVersion)
project=$(sed -n 's/^project(osal VERSION \([0-9.]*\).*/\1/p' "$ci_root/CMakeLists.txt")
[ "$version" = "$project" ] ||
  ci_fail "debian/changelog has version $version, CMakeLists.txt $project: add a changelog entry"

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
packages=(libosal0 libosal-dev osal-tools osal-platform-standins osal-platform-standins-dev)
deb() { echo "$work/a/${1}_${version}_${arch}.deb"; }
for p in "${packages[@]}"; do
  [ -f "$(deb "$p")" ] || ci_fail "package $p not built"
done

ci_log "lintian -EvIL +pedantic (source and binary packages)"
lintian --fail-on error,warning -EvIL +pedantic \
  "$work/a/osal_${version}_${arch}.changes" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; ci_fail "lintian"; }
grep -E '^[EW]: ' "$work/lintian.log" && ci_fail "lintian: errors or warnings"
checks=$((checks + 1))

# The same packages from a folder of another name and length: nothing the
# build folder's path or length shapes gets into them.
ci_log "dpkg-buildpackage again, in $work/another-folder-name"
build "$work/another-folder-name"
for d in "$work"/a/*.deb; do
  other=$work/another-folder-name/${d##*/}
  [ -f "$other" ] || ci_fail "${d##*/} not built the second time"
  if ! cmp -s "$d" "$other"; then
    echo "---- ${d##*/}: files that differ between the two builds"
    for f in "$d" "$other"; do
      dpkg-deb --fsys-tarfile "$f" |
        tar -x --to-command='echo "$TAR_FILENAME $(sha256sum | cut -c1-16)"' >"$f.sums"
    done
    diff "$d.sums" "$other.sums" || true
    ci_fail "${d##*/} differs between two build folders"
  fi
done
ci_log "$(find "$work/a" -maxdepth 1 -name '*.deb' | wc -l) packages the same, byte for byte, from both folders"
checks=$((checks + 1))

# Each package holds its own part: the stand-ins nowhere but in theirs, their
# development files not in their runtime package.
files() { dpkg-deb -c "$(deb "$1")" | awk '{ print $6 }'; }
for p in libosal0 libosal-dev osal-tools; do
  if files "$p" | grep -E 'libplatform_log|libunwind\.z|platform_log\.h|osalPlatform'; then
    ci_fail "$p holds a stand-in"
  fi
done
if files osal-platform-standins | grep -E '\.h$|libplatform_log\.so$|\.cmake$'; then
  ci_fail "osal-platform-standins holds development files"
fi
if files osal-platform-standins-dev | grep -E '\.so\.[0-9]|libunwind\.z'; then
  ci_fail "osal-platform-standins-dev holds a runtime library"
fi
checks=$((checks + 1))

root=$work/root
mkdir -p "$root"
for p in "${packages[@]}"; do
  dpkg-deb -x "$(deb "$p")" "$root"
done

ci_log "the unpacked packages"
"$ci_root/scripts/ci/check-installed.sh" --standins yes --forbid "$work" --forbid "$ci_root" \
  --version "$project" "$root" /usr >"$work/check-installed.log" 2>&1 ||
  { cat "$work/check-installed.log"; ci_fail "the unpacked packages"; }
checks=$((checks + 1))

ci_log "autopkgtest installed-consumer, against the unpacked packages"
(cd "$work/a/src" && OSAL_TEST_ROOT=$root AUTOPKGTEST_TMP=$work/autopkgtest \
  debian/tests/installed-consumer) >"$work/autopkgtest.log" 2>&1 ||
  { cat "$work/autopkgtest.log"; ci_fail "autopkgtest installed-consumer"; }
checks=$((checks + 1))
ci_done checks "$checks"
