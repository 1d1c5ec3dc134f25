#!/usr/bin/env bash
# Boots a build's architecture under its own Debian kernel in qemu-system,
# without KVM, and runs the build's tests there (tests/system/guest.sh).
#   tests/system/boot.sh ARCHITECTURE BUILD_FOLDER FILES_FOLDER TIME_SCALE DEADLINE FILTER
#
# FILES_FOLDER holds what tests/system/fetch.sh took from Debian's packages
# of that architecture. The image holds the init of the build, the guest's
# script, busybox, bash, util-linux's unshare and nsenter, the programs and the
# test programs at the paths that the tests know them by, and the
# libraries that those load. TIME_SCALE multiplies the tests' deadlines;
# DEADLINE, in seconds, is the machine's own: a machine that has not
# reported by then fails. FILTER is GoogleTest's.
#
# Exits with the status of the tests in the machine, 124 if it passed the
# deadline, 1 if it ended without a report.
set -euo pipefail
usage="usage: tests/system/boot.sh ARCHITECTURE BUILD_FOLDER FILES_FOLDER TIME_SCALE DEADLINE FILTER"
(($# == 6)) || { echo "$usage" >&2; exit 2; }
architecture=$1 build=$(realpath "$2") files=$(realpath "$3") time_scale=$4 deadline=$5 filter=$6
source_dir=$(realpath "$(dirname "$0")/../..")
fail() { echo "boot: $architecture: $*" >&2; exit 1; }

# The machine: qemu's program and options, the kernel's console, and where
# a cross build's libraries are (Debian's cross packages), whose lib is the
# machine's /lib.
memory=512 sysroot= clock=(-icount shift=0)
case $architecture in
  amd64) qemu=(qemu-system-x86_64 -M pc -cpu max) console=ttyS0 ;;
  i386) qemu=(qemu-system-i386 -M pc -cpu max) console=ttyS0 ;;
  # Pointer authentication as qemu's own, which is fast to emulate.
  arm64) qemu=(qemu-system-aarch64 -M virt -cpu max,pauth-impdef=on) console=ttyAMA0 sysroot=aarch64-linux-gnu ;;
  # The armhf kernel runs armel's programs too.
  armhf | armel) qemu=(qemu-system-arm -M virt,highmem=off -cpu cortex-a15) console=ttyAMA0 ;;&
  armhf) sysroot=arm-linux-gnueabihf ;;
  armel) sysroot=arm-linux-gnueabi ;;
  # 256 MiB: the most that malta takes. Its clock runs by the host's:
  # counted in instructions, its kernel's boot took 18 to 47 s of its time
  # (1 to 3 s otherwise), and the tests' waits grew with the host's load.
  mips64el)
    qemu=(qemu-system-mips64el -M malta -cpu 5KEc) console=ttyS0 memory=256 sysroot=mips64el-linux-gnuabi64 clock=()
    ;;
  # The firmware that qemu has built in, which starts the kernel at once.
  ppc64el) qemu=(qemu-system-ppc64 -M pseries,x-vof=on -cpu power9) console=hvc0 sysroot=powerpc64le-linux-gnu ;;
  s390x) qemu=(qemu-system-s390x -M s390-ccw-virtio) console=ttysclp0 sysroot=s390x-linux-gnu ;;
  *) fail "no machine for this architecture" ;;
esac
sysroot=${sysroot:+/usr/$sysroot}
kernel=$files/$architecture/kernel
[[ -f $kernel ]] || fail "no kernel in $files/$architecture: run tests/system/fetch.sh"

root=$build/system/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp}
chmod 1777 "$root/tmp"  # the tests' temporary folders, some of them another user's

# A file of the host at its path in the machine.
place() {
  local from=$1 to=$root$2
  mkdir -p "$(dirname "$to")"
  cp -L "$from" "$to"
}

# A program, with its loader and the libraries it needs, found where the
# loader of its class would look for them.
declare -A placed
place_program() {
  local program=$1 at=$2 interpreter class library folders folder found
  place "$program" "$at"
  interpreter=$(readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  class=$(readelf -h "$program" | sed -n 's/^ *Class: *//p')
  # The fetched libraries first: those of the target's architecture.
  folders=("$files/$architecture/lib")
  if [[ -n $sysroot ]]; then
    folders+=("$sysroot/lib" "$sysroot/lib64")
  elif [[ $class == ELF64 ]]; then
    folders+=(/lib/x86_64-linux-gnu)
  else
    folders+=(/usr/lib32)
  fi
  if [[ -n $interpreter && -z ${placed[$interpreter]:-} ]]; then
    placed[$interpreter]=1
    place "$sysroot$interpreter" "$interpreter"
  fi
  for library in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    found=
    for folder in "${folders[@]}"; do
      [[ -e $folder/$library ]] && found=$folder/$library && break
    done
    [[ -n $found ]] || fail "$program needs $library, found in none of ${folders[*]}"
    [[ -n ${placed[$found]:-} ]] && continue
    placed[$found]=1
    case $found in
      "$files/$architecture"/*) place_program "$found" "${found#"$files/$architecture"}" ;;
      *) place_program "$found" "${found#"$sysroot"}" ;;
    esac
  done
}

init=$build/tests/system/system_init
if readelf -l "$init" | grep -q 'program interpreter'; then
  fail "$init is not static: configure the build with SIGNAL_NOTIFY_STATIC=ON"
fi
place "$init" /init
place "$source_dir/tests/system/guest.sh" /guest.sh
# The script's settings, in a file: a kernel's command line is short.
printf '%s\n' "$time_scale" "$build/tests/signal_notify_tests" "$filter" >"$root/guest.conf"
place "$files/$architecture/busybox" /bin/busybox
ln -s busybox "$root/bin/sh"
place_program "$files/$architecture/bash" /bin/bash
for tool in "$files/$architecture"/util-linux/*; do place_program "$tool" "/usr/bin/${tool##*/}"; done
# Every program that the tests name by its path (programs.hpp), the test
# program itself, and the guard that the probes of guest.sh run under.
programs=("$build/tests/signal_notify_tests" "$build/tests/run_guarded")
mapfile -t -O 2 programs < <(sed -n 's|^inline constexpr char [a-z_]*\[\] = "\(/[^"]*\)";$|\1|p' \
  "$build"/tests/*/programs.hpp)
for program in "${programs[@]}"; do
  [[ -e $program ]] || fail "no $program: build the tests first"
  place_program "$program" "$program"
done
image=$build/system/initrd.gz
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$image")

# No KVM: the machine is emulated alike on every host. Its clock counts
# the instructions that it runs, a nanosecond each, and the time that it
# sleeps (but on mips64el): how busy the host is changes nothing of what
# the tests see there, only how long the host takes. Its console is
# standard output; a panic or a reboot ends qemu.
log=$build/system/console.log
status=0
timeout --foreground -k 10 "$deadline" "${qemu[@]}" -accel tcg "${clock[@]}" -smp 1 -m "$memory" -nographic -no-reboot \
  -kernel "$kernel" -initrd "$image" \
  -append "console=$console quiet panic=-1" \
  </dev/null >"$log" 2>&1 || status=$?
tr -d '\r' <"$log"
((status != 124)) || { echo "boot: $architecture: no report within $deadline s" >&2; exit 124; }
report=$(tr -d '\r' <"$log" | sed -n 's/^init: status \([0-9][0-9]*\)$/\1/p' | tail -n 1)
[[ -n $report ]] || fail "the machine ended without a report (qemu's status $status)"
echo "boot: $architecture: the tests in the machine ended with status $report after $SECONDS s"
exit "$report"
