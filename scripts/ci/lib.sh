# SPDX-License-Identifier: Apache-2.0
# Shared by every CI stage script (this folder, scripts/test.sh, valgrind.sh,
# fuzz.sh); sourced, never run. A stage script sets ci_name, sources this
# file, prepares what it needs, then calls ci_build (or ci_preset) and
# ci_test, or ci_done when what it checks is not a CTest suite. Each of those
# ends with one summary line of the same shape:
#   ci <name>: ok|FAILED, <n> <what>: <p> passed, <s> skipped, <f> failed (<t> s)
# with each distinct skip reason printed once before it.
#   OSAL_CI_CACHE  where prepared toolchain parts are kept between runs
#                  (default /var/cache/osal-ci, or ~/.cache/osal-ci where that
#                  cannot be written; outside the clone on purpose). The
#                  toolchain files read it too: configure with the same value.
#   OSAL_CI_JOBS   parallel jobs for builds and tests of every stage
#                  (default: the processor count, at most 8)
#   OSAL_CI_RESULTS  set by .ci/run: each summary also appends one line
#                  "<n> <passed> <skipped> <failed> <what>" to this file, for
#                  the table at the end of the run
set -euo pipefail

ci_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ -z "${OSAL_CI_CACHE:-}" ]; then
  OSAL_CI_CACHE=/var/cache/osal-ci
  mkdir -p "$OSAL_CI_CACHE" 2>/dev/null && [ -w "$OSAL_CI_CACHE" ] ||
    OSAL_CI_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/osal-ci
fi
export OSAL_CI_CACHE
ci_jobs=${OSAL_CI_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
case $ci_jobs in
  '' | 0 | *[!0-9]*) echo "OSAL_CI_JOBS must be a positive whole number (is '$ci_jobs')" >&2; exit 2 ;;
esac
ci_start=$SECONDS
: "${ci_name:?set ci_name before sourcing lib.sh}"

ci_log() { echo "[$ci_name] $*"; }

# ci_begin <name>: a new part of the same script with a summary of its own
# (each preset of scripts/test.sh, each valgrind tool); restarts the clock.
ci_begin() {
  ci_name=$1
  ci_start=$SECONDS
}

# ci_summary <result> <what> <n> <passed> <skipped> <failed>: the summary line,
# also recorded for .ci/run's table.
ci_summary() {
  local what=$2
  [ "$3" != 1 ] || what=${what%s}
  echo "ci $ci_name: $1, $3 $what: $4 passed, $5 skipped, $6 failed ($((SECONDS - ci_start)) s)"
  if [ -n "${OSAL_CI_RESULTS:-}" ]; then
    echo "$3 $4 $5 $6 $2" >>"$OSAL_CI_RESULTS"
  fi
}

# ci_fail <reason>: a failure that is not a count of failed checks
# (configure, build, a missing tool).
ci_fail() {
  echo "ci $ci_name: FAILED: $* ($((SECONDS - ci_start)) s)"
  exit 1
}

# ci_done <what> <n> [<skipped> [<failed>]]: the summary of a stage whose
# checks are not a CTest suite (units analysed, headers compiled, fuzz
# targets run); fails the stage when any failed.
ci_done() {
  local what=$1 n=$2 skipped=${3:-0} failed=${4:-0}
  local passed=$((n - skipped - failed))
  if [ "$failed" -ne 0 ]; then
    ci_summary FAILED "$what" "$n" "$passed" "$skipped" "$failed"
    exit 1
  fi
  ci_summary ok "$what" "$n" "$passed" "$skipped" 0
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

# ci_unpack_debs [--arch <arch>] <dir> <package...>: downloads the packages'
# .deb files (of the host's architecture, or with --arch of that one, through
# ci_foreign_debs) and unpacks them into <dir>, without installing them (no
# dependency resolution, no change to the host). Reused while <dir>/.unpacked
# names the same architecture and list.
ci_unpack_debs() {
  local arch=
  if [ "$1" = --arch ]; then
    arch=$2
    shift 2
  fi
  local dir=$1
  shift
  local mark="${arch:+$arch: }$*"
  if [ -f "$dir/.unpacked" ] && [ "$(cat "$dir/.unpacked")" = "$mark" ]; then
    return 0
  fi
  ci_log "unpacking ${arch:+$arch }$* into $dir"
  rm -rf "$dir"
  mkdir -p "$dir/debs"
  if [ -n "$arch" ]; then
    ci_foreign_debs "$arch" "$dir/debs" "$@"
  elif ! (cd "$dir/debs" && apt-get -qq -o APT::Sandbox::User=root download "$@" >/dev/null 2>&1); then
    ci_sudo apt-get update -qq
    (cd "$dir/debs" && apt-get -qq -o APT::Sandbox::User=root download "$@" >/dev/null) ||
      ci_fail "download of $*"
  fi
  local deb
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir"
  done
  rm -rf "$dir/debs"
  echo "$mark" >"$dir/.unpacked"
}

# ci_debian_source <type> <architecture option>: the sources.list line of
# Debian's main archive for this host's suite ("deb" or "deb-src"), signed by
# Debian's archive keyring; the option (e.g. "arch=arm64") may be empty.
ci_debian_source() {
  local suite
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  echo "$1 [${2:+$2 }signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main"
}

# ci_foreign_debs <arch> <dir> <package...>: downloads the .deb files of the
# packages built for <arch> into <dir> through a package list of that
# architecture's own (ci_apt_private foreign-<arch>, Debian's main archive).
# Nothing is installed: the host's apt configuration, package lists and dpkg
# architectures stay as they are (an arm64 libc on the host would break
# qemu's sysroot loader). One download of an architecture's list at a time
# between stages.
ci_foreign_debs() {
  local arch=$1 dir=$2
  shift 2
  mkdir -p "$dir" "$OSAL_CI_CACHE"
  (
    flock 8 &&
    ci_apt_private "foreign-$arch" "$(ci_debian_source deb "arch=$arch")" \
      -o APT::Architecture="$arch" -o APT::Architectures::="$arch" &&
    cd "$dir" && "${ci_apt[@]}" download "${@/%/:$arch}"
  ) 8>"$OSAL_CI_CACHE/.lock-apt-foreign-$arch" || ci_fail "download of $* for $arch"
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

# ci_each <command> <item...>: runs "<command> <item>" for every item, each in
# a subshell of its own, whatever the ones before found (a failure ends that
# item's part only); fails after the last when any failed.
ci_each() {
  local command=$1 item failed=0
  shift
  for item in "$@"; do
    ("$command" "$item") || failed=$((failed + 1))
  done
  [ "$failed" -eq 0 ]
}

# ci_show_log <file>: the end of a log, for a failed step.
ci_show_log() {
  echo "---- last lines of $1"
  tail -n 60 "$1"
  echo "----"
}

# ci_configure <build dir under build/> <cmake arguments...>: configures a
# fresh cache (outputs are reused) with warnings as errors. Sets ci_dir.
ci_configure() {
  ci_dir=$ci_root/build/$1
  shift
  mkdir -p "$ci_dir"
  ci_log "configure $ci_dir"
  if ! cmake --fresh -S "$ci_root" -B "$ci_dir" -G Ninja -DOSAL_WERROR=ON "$@" \
      >"$ci_dir/ci-configure.log" 2>&1; then
    ci_show_log "$ci_dir/ci-configure.log"
    ci_fail "configure"
  fi
}

# ci_compile <build dir | --preset name>: builds ci_dir (everything, or only
# the targets in the array ci_targets, when a stage sets it); on failure shows
# the failed steps.
ci_targets=()
ci_compile() {
  local targets=()
  [ ${#ci_targets[@]} -eq 0 ] || targets=(--target "${ci_targets[@]}")
  ci_log "build $ci_dir"
  if ! cmake --build "$@" -j "$ci_jobs" "${targets[@]}" >"$ci_dir/ci-build.log" 2>&1; then
    grep -E -A12 '^FAILED:' "$ci_dir/ci-build.log" | head -n 80 || ci_show_log "$ci_dir/ci-build.log"
    ci_fail "build"
  fi
}

# ci_build <build dir under build/> <cmake arguments...>: ci_configure, then
# ci_compile.
ci_build() {
  ci_configure "$@"
  ci_compile "$ci_dir"
}

# ci_preset <preset>: configures and builds a preset of CMakePresets.json in
# its own tree (build/<preset>, the cache kept); ci_test then runs the
# preset's tests, with its environment.
ci_preset_name=
ci_preset() {
  ci_preset_name=$1
  ci_dir=$ci_root/build/$1
  mkdir -p "$ci_dir"
  ci_log "configure $ci_dir"
  if ! (cd "$ci_root" && cmake --preset "$1") >"$ci_dir/ci-configure.log" 2>&1; then
    ci_show_log "$ci_dir/ci-configure.log"
    ci_fail "configure"
  fi
  (cd "$ci_root" && ci_compile --preset "$1") || exit 1
}

# ci_lint_tree [build dir]: the clang build tree whose compile_commands.json
# the analysis stages read: the one given, else build/ci-lint configured
# afresh (nothing is built). Sets ci_dir and ci_units (the tree's own
# translation units).
ci_lint_tree() {
  if [ -n "${1:-}" ]; then
    ci_dir=$(cd "$1" && pwd)
  else
    ci_lock lint
    CC=clang CXX=clang++ ci_configure ci-lint
  fi
  [ -f "$ci_dir/compile_commands.json" ] || ci_fail "no compile_commands.json in $ci_dir"
  ci_units=$(grep -c "\"file\": \"$ci_root/" "$ci_dir/compile_commands.json" || true)
}

# ci_skip_reasons: reads "<reason><TAB><test name>" lines, one per skipped
# test, and prints each distinct reason once, in the order first seen, with
# how many tests gave it and the first of them.
ci_skip_reasons() {
  awk -F '\t' -v n="$ci_name" '
    !($1 in count) { order[++k] = $1; first[$1] = $2 }
    { count[$1]++ }
    END {
      for (i = 1; i <= k; i++) {
        r = order[i]
        more = count[r] > 1 ? sprintf(" and %d more", count[r] - 1) : ""
        printf "[%s] skipped %d: %s (%s%s)\n", n, count[r], r, first[r], more
      }
    }'
}

# The factor on every test's time limit (CMake's OSAL_TEST_TIMEOUT_SCALE,
# which decides the limits) for the stages that run slowly: under valgrind,
# and on emulated CPUs (qemu-user, and the arm64 kernel booted under qemu,
# which runs the same trees).
ci_timeout_scale_valgrind=10
ci_timeout_scale_emulated=4

# ci_left_out, ci_left_out_reason: the tests a stage does not run (a CTest
# regular expression) and why; ci_test counts them as skipped, with that
# reason.
ci_left_out=
ci_left_out_reason=

# ci_test [ctest arguments...]: the whole suite of the last ci_build or
# ci_preset through CTest (or what the arguments select), but ci_left_out.
# Prints the failures' output, each distinct skip reason once (with how many
# tests gave it and one of them), and the summary line; fails the stage on any
# failure.
ci_test() {
  local log=$ci_dir/ci-ctest.log rc=0 where=(--test-dir "$ci_dir") exclude=() left=()
  [ -z "$ci_preset_name" ] || where=(--preset "$ci_preset_name")
  if [ -n "$ci_left_out" ]; then
    exclude=(-E "$ci_left_out")
    mapfile -t left < <(cd "$ci_root" && ctest "${where[@]}" --show-only "$@" |
      sed -n 's/^ *Test *#[0-9]*: //p' | grep -E "$ci_left_out")
  fi
  ci_log "ctest -j $ci_jobs in $ci_dir"
  (cd "$ci_root" && ctest "${where[@]}" -j "$ci_jobs" --output-on-failure --no-tests=error \
    "$@" "${exclude[@]}") >"$log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    # The failures with their output; passed and skipped tests left out (the
    # skip reasons follow, once each).
    grep -v -E '^ *Start +[0-9]+: |(Passed|Skipped) +[0-9.]+ sec$' "$log" |
      awk '/^The following tests did not run:$/ { skip = 1; next } skip && /^$/ { skip = 0 } !skip' |
      head -n 400
  fi
  local total failed skipped
  total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  # The reason each skipped test gave (the line after gtest's "Skipped"),
  # then each distinct reason once.
  local name
  {
    { grep '(Skipped)$' "$log" || true; } | sed 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/' |
    while read -r name; do
      local reason
      reason=$(awk -v t="$name" '
        $2 == "Test:" && $3 == t { inside = 1; next }
        inside && /^<end of output>/ { exit }
        inside && previous ~ /: Skipped$/ { print; exit }
        { previous = $0 }' "$ci_dir/Testing/Temporary/LastTest.log")
      printf '%s\t%s\n' "${reason:-(no reason given)}" "$name"
    done
    for name in "${left[@]}"; do
      printf '%s\t%s\n' "${ci_left_out_reason:-left out}" "$name"
    done
  } | ci_skip_reasons
  [ -n "$total" ] || { ci_show_log "$log"; ci_fail "ctest ran no tests"; }
  failed=${failed:-0}
  if [ $rc -ne 0 ] && [ "$failed" -eq 0 ]; then
    # ctest failed without a failed test (a discovery or fixture error): count it.
    failed=1
  fi
  ci_done tests "$((total + ${#left[@]}))" "$((skipped + ${#left[@]}))" "$failed"
}
