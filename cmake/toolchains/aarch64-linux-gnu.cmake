# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; the
# tests run under qemu-user (Debian's qemu-user), through CTest's emulator.
#   cmake -S . -B build/ci-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# No CMAKE_SYSROOT: --sysroot=/usr/aarch64-linux-gnu breaks the link (the
# libc.so script there holds absolute paths); the cross compiler finds its own
# headers and libraries without it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(OSAL_AARCH64_ROOT /usr/aarch64-linux-gnu)
# Appended: a caller may add roots of its own (a staging prefix) with -D.
list(APPEND CMAKE_FIND_ROOT_PATH ${OSAL_AARCH64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config searches the target's folders only (no .pc files there): the
# host's packages (libelf for tools/, say) are not taken for the target's.
set(ENV{PKG_CONFIG_LIBDIR} "${OSAL_AARCH64_ROOT}/lib/pkgconfig:${OSAL_AARCH64_ROOT}/share/pkgconfig")

# -L: the target's dynamic linker and libraries. Used by gtest_discover_tests
# and add_test alike.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L ${OSAL_AARCH64_ROOT})
