#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage arm64-vm: the whole suite on a real arm64 Linux kernel. The tree is
# cross-built for aarch64, packed with a static busybox into an initramfs, and
# booted with Debian's arm64 kernel under qemu-system-aarch64 (machine virt,
# software emulation, 4 virtual CPUs (2 or 3 on smaller hosts), no disk, no network). Twice: with musl
# and libc++ (the device's libraries: the musl stage's toolchain,
# cmake/toolchains/musl-clang.cmake), then with glibc and libstdc++ (the arm64
# stage's, cmake/toolchains/aarch64-linux-gnu.cmake). The guest
# (scripts/ci/arm64-vm/init) runs the demo and the uevent monitor with a real
# kernel event (first boot only), then every CTest test the way CTest would
# (its program, arguments, folder, environment, timeout, skip pattern and
# resource lock, from `ctest --show-only=json-v1`), as root with seccomp,
# SCHED_FIFO, /dev/shm and a writable loopback uevent file. Results come back
# over the serial console; the stage fails when a test or a smoke run fails,
# the guest panics or it hangs past the deadline.
#   scripts/ci/arm64-vm.sh        (build trees: the musl-arm64 and arm64 stages',
#                                  build/ci-musl-aarch64 and build/ci-arm64, configured
#                                  the same way, so that .ci/run builds each once; the
#                                  guest's console in <tree>/arm64-vm/console.log)
#   OSAL_ARM64_VM_LIBCS           the C libraries, in order (default "musl glibc")
#   OSAL_ARM64_VM_DEADLINE        seconds each boot may run in all (default 1800)
#   OSAL_STRESS_SECONDS           seconds of each stress run in the guest (default
#                                  15, not 5: the runs check that every path was
#                                  taken, and emulated CPUs take fewer per second)
# Prepared once and kept under $OSAL_CI_CACHE (default /var/cache/osal-ci):
#   arm64-vm-guest   Debian's arm64 kernel (vmlinuz, its config) and busybox
#                    from busybox-static:arm64, unpacked from their .deb files
#                    (nothing arm64 is installed on the host)
#   musl-*-aarch64   musl and libc++ for aarch64 (scripts/ci/musl.sh aarch64 prepare)
# Tests whose program is not the build's own (checks that run the host's
# compiler or cmake) are counted as skipped, with that reason. The benchmarks
# are not run: figures taken under software emulation say nothing about a
# device.
ci_name=arm64-vm
. "$(dirname "$0")/lib.sh"

deadline=${OSAL_ARM64_VM_DEADLINE:-1800}
libcs=${OSAL_ARM64_VM_LIBCS:-musl glibc}
for libc in $libcs; do
  case $libc in musl | glibc) ;; *) ci_fail "unknown C library $libc (musl or glibc)" ;; esac
done
# 4 virtual CPUs, fewer where fewer host CPUs run them: a virtual CPU that
# waits for a host CPU stalls the guest kernel's locks, and slows the whole
# guest by far more than its share.
host_cpus=$(nproc)
vcpus=$((host_cpus < 4 ? (host_cpus < 2 ? 2 : host_cpus) : 4))
workers=$((ci_jobs < vcpus ? ci_jobs : vcpus))

ci_packages g++-aarch64-linux-gnu qemu-user qemu-system-arm cpio jq
case " $libcs " in
  *" musl "*) "$ci_root/scripts/ci/musl.sh" aarch64 prepare || ci_fail "musl and libc++ for aarch64" ;;
esac

guest=$OSAL_CI_CACHE/arm64-vm-guest

# guest_parts: Debian's arm64 kernel (the image linux-image-arm64 depends on)
# and busybox-static:arm64, downloaded as the other arm64 parts are.
guest_parts() {
  [ -f "$guest/.ready" ] && return 0
  ci_log "downloading Debian's arm64 kernel and busybox"
  rm -rf "$guest"
  ci_foreign_debs arm64 "$guest/debs" linux-image-arm64 busybox-static
  local image
  image=$(dpkg-deb -f "$guest"/debs/linux-image-arm64_*.deb Depends |
    grep -o 'linux-image-[0-9][^ ,|]*' | head -n 1)
  [ -n "$image" ] || ci_fail "linux-image-arm64:arm64 names no kernel image"
  ci_foreign_debs arm64 "$guest/debs" "$image"
  dpkg-deb -x "$guest/debs/${image}_"*.deb "$guest/unpacked"
  dpkg-deb -x "$guest"/debs/busybox-static_*.deb "$guest/unpacked"
  cp "$guest"/unpacked/boot/vmlinuz-* "$guest/vmlinuz"
  cp "$guest"/unpacked/boot/config-* "$guest/config"
  cp "$guest/unpacked/bin/busybox" "$guest/busybox"
  rm -rf "$guest/debs" "$guest/unpacked"
  echo "$image" >"$guest/.ready"
}

# build <libc>: the tree for aarch64 with that C library, in the tree and
# with the arguments of the stage under qemu-user that builds the same
# (scripts/ci/musl.sh aarch64, scripts/ci/arm64.sh): after that stage, only
# the configure runs again. Sets ci_dir, and emulator_root (the -L of the
# emulator CTest puts before each test program).
build() {
  case $1 in
    musl)
      ci_build ci-musl-aarch64 -DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchains/musl-clang.cmake" \
        -DOSAL_MUSL_ARCH=aarch64 -DOSAL_BUILD_BENCH=OFF -DOSAL_TEST_TIMEOUT_SCALE="$ci_timeout_scale_emulated"
      emulator_root=$OSAL_CI_CACHE/musl-sysroot-aarch64
      ;;
    glibc)
      ci_build ci-arm64 -DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchains/aarch64-linux-gnu.cmake" \
        -DOSAL_BUILD_BENCH=OFF -DOSAL_TEST_TIMEOUT_SCALE="$ci_timeout_scale_emulated"
      emulator_root=/usr/aarch64-linux-gnu
      ;;
  esac
}

# pack <libc> <smoke: yes|no>: the initramfs of ci_dir's build in
# $vm/initramfs.cpio, with its test queue. Sets tests (all of CTest's) and
# hosts (those left to the host, each with its reason in $vm/host-skips).
pack() {
  local libc=$1 smoke=$2 root=$vm/root files=$vm/files f
  rm -rf "$vm"
  mkdir -p "$root/bin" "$root/lib" "$root/osal/queue"

  # The test list, as CTest has it (discovery runs the programs under qemu-user).
  (cd "$ci_dir" && ctest --show-only=json-v1) >"$vm/tests.json" 2>"$vm/tests.err" || {
    ci_show_log "$vm/tests.err"
    ci_fail "ctest --show-only"
  }
  if ! jq -r --argjson emulator "[\"/usr/bin/qemu-aarch64\", \"-L\", \"$emulator_root\"]" \
      --arg build "$ci_dir" \
      -f "$ci_root/scripts/ci/arm64-vm/tests.jq" "$vm/tests.json" >"$vm/tests.tsv" 2>"$vm/jq.err"; then
    ci_show_log "$vm/jq.err"
    ci_fail "test list"
  fi

  # The build tree's programs and libraries keep their paths (run paths and
  # the tests' compiled-in paths stay valid), and so does musl's libc++. The
  # root is a ramfs (rootfstype=ramfs): as on a device, the programs do not
  # lie on tmpfs (whose files can carry seals); /tmp and /dev/shm are tmpfs.
  cp "$guest/busybox" "$root/bin/busybox"
  ln -s busybox "$root/bin/sh"
  install -m 755 "$ci_root/scripts/ci/arm64-vm/init" "$root/init"
  {
    find "$ci_dir" -path "$vm" -prune -o -name CMakeFiles -prune -o -name googletest -prune -o \
      \( -type f -o -type l \) -print |
    while read -r f; do
      [ -L "$f" ] || [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
      echo "$f"
    done
    [ "$libc" != musl ] || echo "$OSAL_CI_CACHE/musl-libcxx-aarch64/lib/libc++.so.1"
  } >"$files"
  sed 's|^/||' "$files" | tar -C / -cf - --files-from=- | tar -C "$root" -xf -
  if [ "$libc" = musl ]; then
    cp -L "$OSAL_CI_CACHE/musl-root-aarch64/lib/ld-musl-aarch64.so.1" "$root/lib/"
  else
    # The cross toolchain's C and C++ runtime, without the sanitizers'.
    for f in /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 /usr/aarch64-linux-gnu/lib/lib*.so.*; do
      case ${f##*/} in lib[ahlt]san.so* | libubsan.so*) continue ;; esac
      cp -L "$f" "$root/lib/"
    done
  fi
  # Every library a program needs must be there: a missing one would only
  # show as an unexplained failure inside the guest. (musl's dynamic linker
  # is its libc.so.)
  local have missing
  have=" libc.so $(cd "$root/lib" && echo *) $(sed 's|.*/||' "$files" | tr '\n' ' ') "
  missing=$(while read -r f; do
    [ -L "$f" ] && continue
    readelf -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r lib; do
      case $have in *" $lib "*) ;; *) echo "$lib (for $f)" ;; esac
    done
  done <"$files" | sort -u)
  [ -z "$missing" ] || ci_fail "libraries missing from the guest: $missing"

  local queue line reason dir
  tests=0
  hosts=0
  : >"$vm/host-skips"
  while IFS=$'\t' read -r queue line reason; do
    tests=$((tests + 1))
    if [ "$queue" = host ]; then
      printf '%s\t%s\n' "$reason" "$line" >>"$vm/host-skips"
      hosts=$((hosts + 1))
      continue
    fi
    mkdir -p "$root/osal/queue/$queue"
    printf '%s\n' "$line" >"$root/osal/queue/$queue/$(printf '%04d' "$tests")"
    # The test's folder (the fourth word, quoted).
    dir=$(printf '%s\n' "$line" | awk -F "' '" '{ print $4 }')
    mkdir -p "$root$dir"
  done <"$vm/tests.tsv"
  [ $((tests - hosts)) -gt 0 ] || ci_fail "no test for the guest"

  local demo= monitor=
  if [ "$smoke" = yes ]; then
    demo=$(cd "$ci_dir/bin" && ls osal_demo osal-demo demo 2>/dev/null | head -n 1 || true)
    monitor=$(cd "$ci_dir/bin" && ls osal-uevent-monitor uevent-monitor 2>/dev/null | head -n 1 || true)
    [ -n "$demo" ] || ci_fail "no demo program in $ci_dir/bin"
    [ -n "$monitor" ] || ci_fail "no uevent monitor in $ci_dir/bin"
    demo=$ci_dir/bin/$demo
    monitor=$ci_dir/bin/$monitor
  fi
  {
    echo "WORKERS=$workers"
    echo "SMOKE_DEMO=$demo"
    echo "SMOKE_MONITOR=$monitor"
    echo "STRESS_SECONDS=${OSAL_STRESS_SECONDS:-15}"
  } >"$root/osal/config"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$vm/initramfs.cpio"
}

# boot: runs the guest on $vm/initramfs.cpio, its console in $console; sets
# qemu_rc (124 or 137 when the deadline ended it).
boot() {
  ci_log "booting $(cat "$guest/.ready") ($vcpus CPUs, $workers test workers," \
    "initramfs $(($(stat -c %s "$vm/initramfs.cpio") / 1048576)) MiB, deadline $deadline s)"
  qemu_rc=0
  timeout -k 10 "$deadline" qemu-system-aarch64 -M virt -cpu max,pauth-impdef=on -smp "$vcpus" \
    -m 2048 -nodefaults -display none -serial stdio -no-reboot -kernel "$guest/vmlinuz" \
    -initrd "$vm/initramfs.cpio" \
    -append "console=ttyAMA0 panic=-1 quiet rdinit=/init rootfstype=ramfs" \
    </dev/null 2>"$vm/qemu.err" | tr -d '\r' >"$console" || qemu_rc=$?
  [ ! -s "$vm/qemu.err" ] || cat "$vm/qemu.err"
}

# lines <pattern>: the guest runner's lines ("@@osal-vm ...") of that kind,
# without the tag and the kind.
lines() { sed -n "s/^@@osal-vm $1 //p" "$console"; }

# report: what the guest said, then the summary of this part; fails it when a
# test or a smoke run failed, or the guest did not end its run.
report() {
  lines kernel | sed "s/^/[$ci_name] guest kernel: /"
  lines cpus | sed "s/^/[$ci_name] guest cpus: /"
  lines seccomp | sed "s/^/[$ci_name] guest seccomp (init's mode, the kernel's actions): /"
  # The smoke runs, whole.
  awk -v n="$ci_name" '
    /^@@osal-vm smoke-begin / { inside = 1; print "[" n "] ---- " substr($0, 23); next }
    /^@@osal-vm smoke-end / { inside = 0; print "[" n "] ---- " substr($0, 21) " ----"; next }
    inside' "$console"
  # The failed tests' output.
  awk '
    /^@@osal-vm output-begin / { inside = 1; print "---- " $3 " failed in the guest:"; next }
    /^@@osal-vm output-end / { inside = 0; print "----"; next }
    inside' "$console"
  lines failed | sed "s/^/[$ci_name] failed: /"
  local passed skipped failed
  passed=$(lines passed | wc -l)
  skipped=$(($(lines skipped | wc -l) + hosts))
  failed=$((tests - passed - skipped))
  # Each distinct skip reason once, as ci_test prints them (host-skips holds
  # "<reason><TAB><name>" lines already).
  {
    cat "$vm/host-skips"
    lines skip-reason | sed 's/^\([^ ]*\) \(.*\)$/\2\t\1/'
  } | ci_skip_reasons

  local problem=
  if [ "$qemu_rc" -eq 124 ] || [ "$qemu_rc" -eq 137 ]; then
    problem="the guest did not finish within $deadline s"
  elif [ "$qemu_rc" -ne 0 ]; then
    problem="qemu-system-aarch64 failed (exit $qemu_rc)"
  elif grep -q 'Kernel panic' "$console"; then
    problem="the guest kernel panicked"
  elif ! grep -q '^@@osal-vm end ' "$console"; then
    problem="the guest stopped before its run ended"
  elif ! grep -q '^@@osal-vm end smoke ok$' "$console"; then
    problem="a smoke run failed"
  fi
  if [ -n "$problem" ]; then
    # Tests begun and never ended (unfinished ones count as failed), and the
    # console's last lines.
    comm -23 <(lines start | sort) <(lines '\(passed\|skipped\|failed\) [0-9]*' |
      sed 's/ (.*//' | sort) | sed "s/^/[$ci_name] unfinished: /"
    ci_show_log "$console"
    ci_summary FAILED tests "$tests" "$passed" "$skipped" "$failed"
    ci_fail "$problem"
  fi
  ci_done tests "$tests" "$skipped" "$failed"
}

ci_lock arm64-vm
guest_parts
grep -q '^CONFIG_SECCOMP_FILTER=y' "$guest/config" || ci_fail "the guest kernel has no seccomp filters"
smoke=yes
for libc in $libcs; do
  ci_begin "arm64-vm-$libc"
  build "$libc"
  vm=$ci_dir/arm64-vm
  console=$vm/console.log
  pack "$libc" "$smoke"
  boot
  report
  smoke=no
done
