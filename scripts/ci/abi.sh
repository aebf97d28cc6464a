#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage abi: libosal.so's exported symbols against the public API (the
# test tests/abi, which every other stage's suite runs too; here it runs
# first and alone, as a fast failure). The table must hold every function and
# class member the public headers declare, and nothing else but the vtables,
# typeinfo and typeinfo names of the exported classes.
#   scripts/ci/abi.sh              (build tree: build/ci-abi)
ci_name=abi
. "$(dirname "$0")/lib.sh"

ci_packages
ci_targets=(abi_test)
ci_build ci-abi -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSAL_BUILD_BENCH=OFF
ci_test -R '^AbiTest\.'
