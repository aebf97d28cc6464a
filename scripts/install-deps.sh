#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: does nothing (and touches no package list) when all are present.
#   scripts/install-deps.sh [extra-package...]
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config binutils googletest libgtest-dev libgmock-dev
  libbenchmark-dev libboost-dev libuv1-dev libunwind-dev libelf-dev clang lld libclang-rt-14-dev
  valgrind abigail-tools dpkg-dev debhelper fakeroot lintian
  "$@")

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
