#!/usr/bin/env bash
# Takes from Debian's packages what a test machine of each architecture
# needs beside the build (tests/system/boot.sh): its kernel, busybox, bash,
# and util-linux's unshare and nsenter, with their libraries.
#   tests/system/fetch.sh FILES_FOLDER ARCHITECTURE...
#
# Each into FILES_FOLDER/ARCHITECTURE, once: what is there already is kept,
# so that the jobs of one run share what the first one fetched. The
# architectures must be dpkg's foreign ones (dpkg --add-architecture) with
# apt's lists up to date. Every package is asked for by its one exact name.
set -euo pipefail
(($# >= 2)) || { echo "usage: tests/system/fetch.sh FILES_FOLDER ARCHITECTURE..." >&2; exit 2; }
files=$1
shift
mkdir -p "$files"
files=$(realpath "$files")
exec 9>"$files/.lock"
flock 9  # one fetch at a time; the others then find its files

# Debian's kernel for each architecture, by its metapackage; armel runs
# under armhf's, whose ARMv7 processors run armel's programs.
kernel_of() {
  case $1 in
    amd64) echo linux-image-amd64:amd64 ;;
    i386) echo linux-image-686:i386 ;;  # 32-bit, without PAE
    arm64) echo linux-image-arm64:arm64 ;;
    armhf | armel) echo linux-image-armmp:armhf ;;
    mips64el) echo linux-image-5kc-malta:mips64el ;;  # for qemu's malta board
    ppc64el) echo linux-image-powerpc64le:ppc64el ;;
    s390x) echo linux-image-s390x:s390x ;;
    *) echo "fetch: no kernel known for $1" >&2; return 1 ;;
  esac
}
tools=(busybox-static util-linux libselinux1 libpcre2-8-0 bash libtinfo6)

wanted=()
for architecture in "$@"; do
  [[ -f $files/$architecture/ready ]] || wanted+=("$architecture")
done
((${#wanted[@]})) || exit 0

# One look-up for all the metapackages and one download for every package:
# each of apt's commands reads the lists of every architecture anew.
metas=()
for architecture in "${wanted[@]}"; do metas+=("$(kernel_of "$architecture")"); done
declare -A kernel_package
# The exact kernel package that the metapackage names, with its architecture.
kernel_package_of() {
  local meta
  meta=$(kernel_of "$1")
  [[ -n ${kernel_package[${meta%%:*}]:-} ]] || { echo "fetch: no kernel package for $meta" >&2; return 1; }
  echo "${kernel_package[${meta%%:*}]}:${meta#*:}"
}
download() {
  local meta= first second architecture tool packages=()
  kernel_package=()
  # apt names a package of this machine's own architecture without it.
  while read -r first second; do
    if [[ $first != Depends: ]]; then
      meta=${first%%:*}
    elif [[ -n $meta && $second == linux-image-[0-9]* && -z ${kernel_package[$meta]:-} ]]; then
      kernel_package[$meta]=${second%%:*}
    fi
  done < <(apt-cache depends "${metas[@]}" | sed 's/^ *//')
  for architecture in "${wanted[@]}"; do
    packages+=("$(kernel_package_of "$architecture")") || return 1
    for tool in "${tools[@]}"; do packages+=("$tool:$architecture"); done
  done
  mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
  mkdir -p "$files/packages"
  (cd "$files/packages" && apt-get download -q "${packages[@]}" >/dev/null)
}
# Lists older than the archive name versions that it no longer holds: once
# updated, the look-up is made again.
if ! download; then
  apt-get update -q >/dev/null
  download
fi

# A package's file, by its name and architecture.
package_file() { ls "$files/packages/${1%%:*}_"*"_${1#*:}.deb"; }
for architecture in "${wanted[@]}"; do
  folder=$files/$architecture
  rm -rf "$folder"
  mkdir -p "$folder/lib" "$folder/util-linux"
  # The kernel alone, without its modules: the machine needs none.
  dpkg-deb --fsys-tarfile "$(package_file "$(kernel_package_of "$architecture")")" |
    tar -x -O --wildcards './boot/vmlinu[xz]-*' >"$folder/kernel"
  unpacked=$folder/unpacked
  for tool in "${tools[@]}"; do dpkg-deb -x "$(package_file "$tool:$architecture")" "$unpacked"; done
  cp "$unpacked/bin/busybox" "$folder/busybox"
  cp "$unpacked/usr/bin/unshare" "$unpacked/usr/bin/nsenter" "$folder/util-linux/"
  cp "$unpacked/bin/bash" "$folder/bash"
  find "$unpacked" -name 'lib*.so.*' -exec cp -L {} "$folder/lib/" \;
  rm -rf "$unpacked"
  [[ -s $folder/kernel ]] || { echo "fetch: $architecture: no kernel in its package" >&2; exit 1; }
  touch "$folder/ready"
done
