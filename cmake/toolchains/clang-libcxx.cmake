# SPDX-License-Identifier: Apache-2.0
# x86_64 Linux with clang, LLVM's libc++ and lld, sections collected by
# --gc-sections. libc++ comes from Debian's packages, unpacked (not installed:
# libc++-dev and libunwind-dev exclude each other) into
#   ${OSAL_CI_CACHE}/libcxx-14-x86_64   (OSAL_CI_CACHE: from the environment, as
#                                       the scripts export it; else /var/cache/osal-ci)
# by scripts/ci/libcxx.sh, which also writes link/libc++.so there: a linker
# script naming the unpacked libc++ and libc++abi by absolute path, so that no
# -L folder of this build can shadow another library of the same name.
#   cmake -S . -B build/ci-libcxx -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/clang-libcxx.cmake
if(DEFINED ENV{OSAL_CI_CACHE})
  set(OSAL_CI_CACHE "$ENV{OSAL_CI_CACHE}")
else()
  set(OSAL_CI_CACHE /var/cache/osal-ci)
endif()
set(OSAL_LIBCXX_ROOT ${OSAL_CI_CACHE}/libcxx-14-x86_64)
set(OSAL_LIBCXX_LIBDIR ${OSAL_LIBCXX_ROOT}/usr/lib/llvm-14/lib)
if(NOT EXISTS ${OSAL_LIBCXX_ROOT}/link/libc++.so)
  message(FATAL_ERROR "libc++ not unpacked in ${OSAL_LIBCXX_ROOT}: run scripts/ci/libcxx.sh")
endif()

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)

set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
  "-ffunction-sections -fdata-sections -stdlib=libc++ -isystem ${OSAL_LIBCXX_ROOT}/usr/lib/llvm-14/include/c++/v1")
# The run path finds libc++.so.1, libc++abi.so.1 and libunwind.so.1 (LLVM's,
# needed by libc++abi) in the unpacked folder, for tests and demo alike.
set(osal_link "-fuse-ld=lld -Wl,--gc-sections -L${OSAL_LIBCXX_ROOT}/link -Wl,-rpath,${OSAL_LIBCXX_LIBDIR}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${osal_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${osal_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${osal_link}")
unset(osal_link)

# The system's GoogleTest package is built on libstdc++: the tests build it
# from its source with this toolchain instead.
set(OSAL_GTEST_FROM_SOURCE ON)
