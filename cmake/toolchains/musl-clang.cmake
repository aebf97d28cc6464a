# SPDX-License-Identifier: Apache-2.0
# Linux on musl with clang, lld, compiler-rt and a libc++ built for musl from
# Debian's LLVM source package (libunwind linked into libc++.so.1).
# scripts/ci/musl.sh prepares, under ${OSAL_CI_CACHE} (from the environment,
# as the scripts export it; else /var/cache/osal-ci):
#   musl-sysroot-<arch>   the C library: musl's headers and libraries, and the
#                         kernel's linux/ asm/ asm-generic/ headers
#   musl-libcxx-<arch>    include/c++/v1 and lib/libc++.so.1
#   cmake -S . -B build/ci-musl -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl-clang.cmake
#         [-DOSAL_MUSL_ARCH=aarch64]   (aarch64: run under qemu-user)
# Everything goes into the compile and link flags (--target, --sysroot), so
# that a client built with the same flags (the install test) gets the same.
if(DEFINED ENV{OSAL_CI_CACHE})
  set(OSAL_CI_CACHE "$ENV{OSAL_CI_CACHE}")
else()
  set(OSAL_CI_CACHE /var/cache/osal-ci)
endif()
if(NOT OSAL_MUSL_ARCH)
  set(OSAL_MUSL_ARCH x86_64)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSAL_MUSL_ARCH)
set(OSAL_MUSL_SYSROOT ${OSAL_CI_CACHE}/musl-sysroot-${OSAL_MUSL_ARCH})
set(OSAL_MUSL_LIBCXX ${OSAL_CI_CACHE}/musl-libcxx-${OSAL_MUSL_ARCH})
if(NOT EXISTS ${OSAL_MUSL_LIBCXX}/lib/libc++.so.1 OR NOT EXISTS ${OSAL_MUSL_SYSROOT}/usr/lib/libc.so)
  message(FATAL_ERROR "musl or its libc++ not prepared under ${OSAL_CI_CACHE}: run scripts/ci/musl.sh")
endif()

if(NOT OSAL_MUSL_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${OSAL_MUSL_ARCH})
  # The sysroot holds the target's dynamic linker as lib/ld-musl-<arch>.so.1.
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${OSAL_MUSL_ARCH} -L ${OSAL_MUSL_SYSROOT})
endif()

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
# --gcc-toolchain: no host GCC installation (its glibc-built libgcc_s,
# libstdc++ and library folders) is looked for outside the sysroot.
set(osal_target "--target=${OSAL_MUSL_ARCH}-linux-musl --sysroot=${OSAL_MUSL_SYSROOT} --gcc-toolchain=${OSAL_MUSL_SYSROOT}")
set(CMAKE_C_FLAGS_INIT "${osal_target}")
set(CMAKE_CXX_FLAGS_INIT "${osal_target} -stdlib=libc++ -isystem ${OSAL_MUSL_LIBCXX}/include/c++/v1")
# The compiler runtime: clang's compiler-rt where Debian ships it for the
# target (x86_64), else the cross GCC's libgcc.a and crt*.o, which the sysroot
# links in. The unwinder is inside libc++.so.1.
if(OSAL_MUSL_ARCH STREQUAL "x86_64")
  set(osal_rtlib compiler-rt)
else()
  set(osal_rtlib libgcc)
endif()
set(osal_link "-fuse-ld=lld --rtlib=${osal_rtlib} --unwindlib=none -L${OSAL_MUSL_LIBCXX}/lib -Wl,-rpath,${OSAL_MUSL_LIBCXX}/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${osal_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${osal_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${osal_link}")
unset(osal_link)
unset(osal_rtlib)
unset(osal_target)

# Only the sysroot and the libc++ folder hold target files; appended, so that
# a caller may add roots of its own (a staging prefix) with -D.
list(APPEND CMAKE_FIND_ROOT_PATH ${OSAL_MUSL_SYSROOT} ${OSAL_MUSL_LIBCXX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config likewise: the host's .pc files (libelf for tools/, say) describe
# glibc builds.
set(ENV{PKG_CONFIG_LIBDIR} "${OSAL_MUSL_SYSROOT}/usr/lib/pkgconfig:${OSAL_MUSL_SYSROOT}/usr/share/pkgconfig")
