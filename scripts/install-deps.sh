#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: does nothing (and touches no package list) when all are present.
#   scripts/install-deps.sh [extra-package...]
#   scripts/install-deps.sh --demo   only what scripts/demo.sh's build needs
set -euo pipefail

# The library and its demo: a compiler and the build tools, nothing else.
demo_packages=(cmake ninja-build g++)
if [ "${1:-}" = --demo ]; then
  shift
  packages=("${demo_packages[@]}" "$@")
else
  packages=("${demo_packages[@]}" make pkg-config binutils googletest libgtest-dev libgmock-dev
    libbenchmark-dev libboost-dev libuv1-dev libunwind-dev libelf-dev libdw-dev clang lld libclang-rt-14-dev
    valgrind abigail-tools dpkg-dev debhelper fakeroot lintian
    "$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root (or sudo) to install ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
