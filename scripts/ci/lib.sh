# SPDX-License-Identifier: Apache-2.0
# Shared by the CI stage scripts in this folder; sourced, never run. A stage
# script sets ci_name, sources this file, prepares what it needs, then calls
# ci_build and ci_test, which print one summary line with the stage's time.
#   OSAL_CI_CACHE  where prepared toolchain parts are kept between runs
#                  (default /var/cache/osal-ci, or ~/.cache/osal-ci where that
#                  cannot be written; outside the clone on purpose). The
#                  toolchain files read it too: configure with the same value.
#   OSAL_CI_JOBS   parallel jobs for builds and tests (default: nproc, at most 8)
set -euo pipefail

ci_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ -z "${OSAL_CI_CACHE:-}" ]; then
  OSAL_CI_CACHE=/var/cache/osal-ci
  mkdir -p "$OSAL_CI_CACHE" 2>/dev/null && [ -w "$OSAL_CI_CACHE" ] ||
    OSAL_CI_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/osal-ci
fi
export OSAL_CI_CACHE
ci_jobs=${OSAL_CI_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
ci_start=$SECONDS
: "${ci_name:?set ci_name before sourcing lib.sh}"

ci_log() { echo "[$ci_name] $*"; }

ci_fail() {
  echo "ci $ci_name: FAILED: $* ($((SECONDS - ci_start)) s)"
  exit 1
}

# Root for apt-get and dpkg, through sudo when not root.
ci_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ci_packages <package...>: the project's packages plus these, installed when
# missing (no package-list update when everything is present).
ci_packages() {
  "$ci_root/scripts/install-deps.sh" "$@"
}

# ci_lock <name>: serialises preparation of one cache entry between stages
# that run at the same time. Held until the script ends.
ci_lock() {
  mkdir -p "$OSAL_CI_CACHE"
  exec 9>"$OSAL_CI_CACHE/.lock-$1"
  flock 9
}

# ci_unpack_debs <dir> <package...>: downloads the packages' .deb files and
# unpacks them into <dir>, without installing them (no dependency resolution,
# no change to the host). Reused while <dir>/.unpacked names the same list.
ci_unpack_debs() {
  local dir=$1
  shift
  if [ -f "$dir/.unpacked" ] && [ "$(cat "$dir/.unpacked")" = "$*" ]; then
    return 0
  fi
  ci_log "unpacking $* into $dir"
  rm -rf "$dir"
  mkdir -p "$dir/debs"
  if ! (cd "$dir/debs" && apt-get -qq -o APT::Sandbox::User=root download "$@" >/dev/null 2>&1); then
    ci_sudo apt-get update -qq
    (cd "$dir/debs" && apt-get -qq -o APT::Sandbox::User=root download "$@" >/dev/null)
  fi
  local deb
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir"
  done
  rm -rf "$dir/debs"
  echo "$*" >"$dir/.unpacked"
}

# ci_apt_private <name> <sources.list line> [apt option...]: runs apt-get
# with a package list of its own under $OSAL_CI_CACHE/apt-<name> (its own
# sources, lists and caches): the host's apt configuration, package lists and
# dpkg architectures stay as they are. Sets ci_apt to the apt-get command.
ci_apt_private() {
  local dir=$OSAL_CI_CACHE/apt-$1 line=$2
  shift 2
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  echo "$line" >"$dir/sources.list"
  ci_apt=(apt-get -qq -o Dir::Etc::sourcelist="$dir/sources.list" -o Dir::Etc::sourceparts=-
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User=root "$@")
  "${ci_apt[@]}" update
}

# ci_show_log <file>: the end of a log, for a failed step.
ci_show_log() {
  echo "---- last lines of $1"
  tail -n 60 "$1"
  echo "----"
}

# ci_build <build dir under build/> <cmake arguments...>: configures a fresh
# cache (outputs are reused) with warnings as errors, and builds everything
# (or only the targets in the array ci_targets, when a stage sets it).
ci_targets=()
ci_build() {
  ci_dir=$ci_root/build/$1
  shift
  mkdir -p "$ci_dir"
  ci_log "configure and build $ci_dir"
  if ! cmake --fresh -S "$ci_root" -B "$ci_dir" -G Ninja -DOSAL_WERROR=ON "$@" \
      >"$ci_dir/ci-configure.log" 2>&1; then
    ci_show_log "$ci_dir/ci-configure.log"
    ci_fail "configure"
  fi
  local targets=()
  [ ${#ci_targets[@]} -eq 0 ] || targets=(--target "${ci_targets[@]}")
  if ! cmake --build "$ci_dir" -j "$ci_jobs" "${targets[@]}" >"$ci_dir/ci-build.log" 2>&1; then
    grep -E -A12 '^FAILED:' "$ci_dir/ci-build.log" | head -n 80 || ci_show_log "$ci_dir/ci-build.log"
    ci_fail "build"
  fi
}

# ci_test [ctest arguments...]: the whole suite of the last ci_build through
# CTest (or what the arguments select). Prints the failures' output, every
# skipped test with its reason, and the summary line.
ci_test() {
  local log=$ci_dir/ci-ctest.log rc=0
  ci_log "ctest -j $ci_jobs in $ci_dir"
  ctest --test-dir "$ci_dir" -j "$ci_jobs" --output-on-failure --no-tests=error --timeout 300 \
    "$@" >"$log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    # The failures with their output; passing tests left out.
    grep -v -E '^ *Start +[0-9]+: |Passed +[0-9.]+ sec$' "$log" | head -n 400
  fi
  local total failed skipped
  total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  # Each skipped test with the reason it gave (the line after gtest's "Skipped").
  local name
  { grep '(Skipped)$' "$log" || true; } | sed 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/' |
  while read -r name; do
    local reason
    reason=$(awk -v t="$name" '
      $2 == "Test:" && $3 == t { inside = 1; next }
      inside && /^<end of output>/ { exit }
      inside && previous ~ /: Skipped$/ { print; exit }
      { previous = $0 }' "$ci_dir/Testing/Temporary/LastTest.log")
    echo "[$ci_name] skipped $name: ${reason:-(no reason given)}"
  done
  [ -n "$total" ] || { ci_show_log "$log"; ci_fail "ctest ran no tests"; }
  local passed=$((total - ${failed:-0} - skipped))
  if [ $rc -ne 0 ]; then
    ci_fail "$total tests: $passed passed, $skipped skipped, ${failed:-?} failed"
  fi
  echo "ci $ci_name: ok, $total tests: $passed passed, $skipped skipped, 0 failed ($((SECONDS - ci_start)) s)"
}
