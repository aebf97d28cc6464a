#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage libcxx: the whole tree with clang 14, LLVM's libc++ and lld, linked
# with --gc-sections (objects built with -ffunction-sections -fdata-sections),
# and the whole suite. libc++ comes from Debian's packages, downloaded and
# unpacked under $OSAL_CI_CACHE, never installed: libc++-dev and
# libunwind-dev exclude each other, and the rest of the build needs the latter.
# The library is built with clang's -Wthread-safety under -Werror.
# Checks that the format section survives the garbage collection with all its
# formats (the log test also reads it from the library file).
#   scripts/ci/libcxx.sh           (build tree: build/ci-libcxx)
# The benchmarks are not built here: Debian's Google Benchmark is built with
# libstdc++, whose std::string it has in its interface.
ci_name=libcxx
. "$(dirname "$0")/lib.sh"

ci_packages clang lld
root=$OSAL_CI_CACHE/libcxx-14-x86_64
ci_lock libcxx-14-x86_64
ci_unpack_debs "$root" libc++-14-dev libc++abi-14-dev libc++1-14 libc++abi1-14 libunwind-14
# libc++ and libc++abi by absolute path: no -L folder that could shadow
# another library (Debian's own libc++.so names -lunwind, which in a -L folder
# of ours would shadow the project's libunwind-dev for every other target).
libdir=$root/usr/lib/llvm-14/lib
mkdir -p "$root/link"
echo "INPUT($libdir/libc++.so.1 $libdir/libc++abi.so.1)" >"$root/link/libc++.so"

ci_build ci-libcxx -DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchains/clang-libcxx.cmake" \
  -DOSAL_BUILD_BENCH=OFF
grep -q -- '--gc-sections' "$ci_dir/build.ninja" || ci_fail "not linked with --gc-sections"
# The library's lock rules (osal/thread_annotations.h), checked by clang's
# thread-safety analysis: under -Werror (OSAL_WERROR) a broken rule has
# already failed the build.
grep -q -- '-Wthread-safety' "$ci_dir/build.ninja" || ci_fail "the library not built with -Wthread-safety"
"$ci_root/scripts/ci/check-log-section.sh" "$ci_dir" || ci_fail "format section"
ci_test
