#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage musl: the whole tree built against musl (Debian's musl-dev) with
# clang, lld and a libc++ built for musl from Debian's LLVM source package
# (llvm-toolchain-14), and the whole suite run: natively on x86_64, under
# qemu-user on aarch64.
#   scripts/ci/musl.sh [x86_64|aarch64]   (default x86_64; build tree build/ci-musl-<arch>)
#   scripts/ci/musl.sh <arch> prepare     only prepares the cache below (for
#                                         stages that build with it themselves)
# Prepared once and kept under $OSAL_CI_CACHE (default /var/cache/osal-ci),
# outside the clone, for later runs on the same machine:
#   src/llvm-toolchain-14_<version>  the runtimes' part of the LLVM source
#   musl-root-aarch64                musl:arm64 and musl-dev:arm64, unpacked
#   musl-sysroot-<arch>              musl headers and libraries, kernel headers,
#                                    (aarch64) the cross GCC's libgcc and crt*.o
#   musl-libcxx-<arch>               libc++ headers, lib/libc++.so.1 (libc++,
#                                    libc++abi and libunwind in one library)
# The benchmarks are not built here: there is no Google Benchmark for musl.
ci_name=musl-${1:-x86_64}
. "$(dirname "$0")/lib.sh"
arch=${1:-x86_64}
case $arch in
  x86_64) ci_packages musl-dev ;;
  aarch64) ci_packages g++-aarch64-linux-gnu qemu-user ;;
  *) ci_fail "unknown architecture $arch (x86_64 or aarch64)" ;;
esac

# musl for aarch64: the arm64 packages unpacked, never installed.
musl_root_aarch64() {
  ci_unpack_debs --arch arm64 "$OSAL_CI_CACHE/musl-root-aarch64" musl musl-dev
}

# musl_sysroot: a folder of links that clang's --sysroot takes as is: musl's
# headers with the kernel's, and musl's libraries (libc.so beside libc.a) in
# usr/lib, its dynamic linker in lib for qemu's -L.
musl_sysroot() {
  local sysroot=$OSAL_CI_CACHE/musl-sysroot-$arch root asm extra=() e
  if [ "$arch" = x86_64 ]; then
    root=
    asm=/usr/include/x86_64-linux-gnu/asm
  else
    musl_root_aarch64
    root=$OSAL_CI_CACHE/musl-root-aarch64
    asm=/usr/aarch64-linux-gnu/include/asm
    local gcc
    gcc=$(dirname "$(aarch64-linux-gnu-gcc -print-libgcc-file-name)")
    extra=("$gcc"/crtbegin.o "$gcc"/crtbeginS.o "$gcc"/crtend.o "$gcc"/crtendS.o "$gcc"/libgcc.a
      "$gcc"/libgcc_eh.a)
  fi
  rm -rf "$sysroot"
  mkdir -p "$sysroot/usr/include" "$sysroot/usr/lib" "$sysroot/lib"
  for e in "$root/usr/include/$arch-linux-musl"/*; do ln -s "$e" "$sysroot/usr/include/"; done
  ln -s /usr/include/linux "$sysroot/usr/include/linux"
  ln -s /usr/include/asm-generic "$sysroot/usr/include/asm-generic"
  ln -s "$asm" "$sysroot/usr/include/asm"
  for e in "$root/usr/lib/$arch-linux-musl"/* "$root/lib/$arch-linux-musl/libc.so" "${extra[@]}"; do
    ln -sf "$e" "$sysroot/usr/lib/"
  done
  ln -s "$root/lib/$arch-linux-musl/libc.so" "$sysroot/lib/ld-musl-$arch.so.1"
}

# llvm_source: the parts of Debian's llvm-toolchain-14 source that the
# runtimes build reads. Sets src.
llvm_source() {
  src=$(find "$OSAL_CI_CACHE/src" -maxdepth 1 -name 'llvm-toolchain-14_*' -type d 2>/dev/null | head -n 1 || true)
  [ -n "$src" ] && [ -f "$src/.extracted" ] && return 0
  ci_log "downloading llvm-toolchain-14 source (about 130 MB)"
  ci_apt_private src "$(ci_debian_source deb-src)"
  rm -rf "$OSAL_CI_CACHE/src"
  mkdir -p "$OSAL_CI_CACHE/src"
  (cd "$OSAL_CI_CACHE/src" && "${ci_apt[@]}" source --download-only llvm-toolchain-14)
  local tarball top
  tarball=$(find "$OSAL_CI_CACHE/src" -name 'llvm-toolchain-14_*.orig.tar.xz' | head -n 1)
  top=$(basename "$tarball" .orig.tar.xz)
  (cd "$OSAL_CI_CACHE/src" && tar -xJf "$tarball" "$top/runtimes" "$top/libcxx" "$top/libcxxabi" \
    "$top/libunwind" "$top/cmake" "$top/llvm/cmake" "$top/llvm/utils")
  rm -f "$OSAL_CI_CACHE"/src/*.tar.xz "$OSAL_CI_CACHE"/src/*.dsc
  src=$OSAL_CI_CACHE/src/$top
  touch "$src/.extracted"
}

# musl_libcxx: libc++, libc++abi and libunwind for musl, static and
# position-independent, then one shared libc++.so.1 of all three.
musl_libcxx() {
  local prefix=$OSAL_CI_CACHE/musl-libcxx-$arch
  local sysroot=$OSAL_CI_CACHE/musl-sysroot-$arch rtlib=compiler-rt
  [ "$arch" = x86_64 ] || rtlib=libgcc
  [ -f "$prefix/.built" ] && return 0
  llvm_source
  local build=$OSAL_CI_CACHE/build-musl-libcxx-$arch flags="--sysroot=$sysroot --gcc-toolchain=$sysroot"
  ci_log "building libc++ for $arch-linux-musl from $src"
  rm -rf "$build" "$prefix"
  mkdir -p "$build"
  if ! cmake -G Ninja -S "$src/runtimes" -B "$build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_ASM_COMPILER=clang \
      -DCMAKE_C_COMPILER_TARGET="$arch-linux-musl" -DCMAKE_CXX_COMPILER_TARGET="$arch-linux-musl" \
      -DCMAKE_ASM_COMPILER_TARGET="$arch-linux-musl" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_ASM_FLAGS="$flags" \
      -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
      -DLLVM_ENABLE_RUNTIMES="libcxx;libcxxabi;libunwind" -DLLVM_INCLUDE_TESTS=OFF \
      -DLIBCXX_INCLUDE_TESTS=OFF -DLIBCXXABI_INCLUDE_TESTS=OFF -DLIBUNWIND_INCLUDE_TESTS=OFF \
      -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXX_INCLUDE_DOCS=OFF -DLIBUNWIND_INCLUDE_DOCS=OFF \
      -DLIBCXX_HAS_MUSL_LIBC=ON -DLIBCXXABI_HAS_CXA_THREAD_ATEXIT_IMPL=OFF \
      -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXXABI_ENABLE_SHARED=OFF -DLIBUNWIND_ENABLE_SHARED=OFF \
      -DLIBCXX_ENABLE_STATIC_ABI_LIBRARY=ON -DLIBCXXABI_USE_LLVM_UNWINDER=ON \
      -DLIBCXXABI_ENABLE_STATIC_UNWINDER=ON >"$build/configure.log" 2>&1; then
    ci_show_log "$build/configure.log"
    ci_fail "libc++ configure"
  fi
  if ! ninja -C "$build" -j "$ci_jobs" install >"$build/build.log" 2>&1; then
    ci_show_log "$build/build.log"
    ci_fail "libc++ build"
  fi
  # libc++.a holds libc++abi and libunwind as well.
  clang --target="$arch-linux-musl" $flags --rtlib=$rtlib --unwindlib=none -fuse-ld=lld -shared \
    -nostdlib++ -Wl,-soname,libc++.so.1 -Wl,--whole-archive "$prefix/lib/libc++.a" \
    -Wl,--no-whole-archive -o "$prefix/lib/libc++.so.1" || ci_fail "libc++.so.1 link"
  ln -sf libc++.so.1 "$prefix/lib/libc++.so"
  rm -rf "$build"
  echo "$(basename "$src") $arch" >"$prefix/.built"
}

# One preparation at a time (the LLVM source is shared between the arches).
ci_lock musl
[ -f "$OSAL_CI_CACHE/musl-sysroot-$arch/usr/lib/libc.so" ] || musl_sysroot
musl_libcxx
[ "${2:-}" != prepare ] || exit 0

scale=1
[ "$arch" = x86_64 ] || scale=$ci_timeout_scale_emulated
ci_build "ci-musl-$arch" -DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchains/musl-clang.cmake" \
  -DOSAL_MUSL_ARCH="$arch" -DOSAL_BUILD_BENCH=OFF -DOSAL_TEST_TIMEOUT_SCALE="$scale"
ci_test
