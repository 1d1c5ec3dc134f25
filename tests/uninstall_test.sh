#!/usr/bin/env bash
# Builds the programs in a build folder of its own, installs them into an
# empty prefix, one that holds folders and a file of its own, and one that
# does not exist yet, and checks that the uninstall target leaves each as it
# was: the user's build folder is never touched. Of two installs from one
# build, it removes the last, once. Then, as root, in a mount
# namespace of its own whose /usr/local holds files of the same paths,
# installs with DESTDIR: the uninstall with the same DESTDIR removes the
# staged files alone, and one whose DESTDIR is not the install's, or that
# would lead outside it, removes nothing. As another user, or where no mount
# namespace can be made, that part is skipped (status 77).
#   tests/uninstall_test.sh SOURCE_FOLDER
set -euo pipefail
source_dir=$(cd "${1:?usage: tests/uninstall_test.sh SOURCE_FOLDER}" && pwd)
# Root in a plain chroot, whose root is no mount point, cannot make one.
if ((EUID == 0)) && [[ ${UNINSTALL_TEST_NAMESPACE-} != own ]] &&
  unshare --mount --propagation private true 2>/dev/null; then
  UNINSTALL_TEST_NAMESPACE=own exec unshare --mount --propagation private bash "$0" "$@"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "uninstall_test: $*" >&2; exit 1; }
build=$scratch/build

# Everything under a folder, one path a line, sorted.
tree() { (cd "$1" && find . -mindepth 1 | sort); }

cmake -S "$source_dir" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" >/dev/null

# A fresh prefix, and one with the folders a system has, and a file.
mkdir -p "$scratch/fresh" "$scratch/used/bin" "$scratch/used/share/man"
echo "the user's own" >"$scratch/used/bin/other"
for prefix in "$scratch/fresh" "$scratch/used"; do
  before=$(tree "$prefix")
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for file in bin/server bin/client share/man/man1/client.1.gz share/bash-completion/completions/client \
    share/zsh/site-functions/_client share/fish/vendor_completions.d/client.fish; do
    [[ -f $prefix/$file ]] || fail "$prefix: not installed: $file"
  done
  cmake --build "$build" --target uninstall >/dev/null
  after=$(tree "$prefix")
  [[ $after == "$before" ]] || fail "$prefix: uninstall left it otherwise: $(diff <(echo "$before") <(echo "$after"))"
done
[[ $(cat "$scratch/used/bin/other") == "the user's own" ]] || fail "the user's own file changed"

# A prefix that the install made goes too.
made=$scratch/made/prefix
cmake --install "$build" --prefix "$made" >/dev/null
cmake --build "$build" --target uninstall >/dev/null
[[ ! -e $made ]] || fail "$made: the uninstall left the prefix that the install made: $(tree "$made")"

# Two installs from one build, as the README gives them: the uninstall
# removes the last, the first stays, as the README says; a second uninstall
# says that the last was removed already, and fails.
first=$scratch/first second=$scratch/second
cmake --install "$build" --prefix "$first" >/dev/null
cmake --install "$build" --prefix "$second" >/dev/null
kept=$(tree "$first")
cmake --build "$build" --target uninstall >/dev/null
[[ ! -e $second ]] || fail "$second: the uninstall left the last install: $(tree "$second")"
[[ $(tree "$first") == "$kept" ]] || fail "$first: the uninstall of the last install changed the first"
report=$(cmake --build "$build" --target uninstall 2>&1) && fail "a second uninstall passed: $report"
report=$(tr -s ' \n' ' ' <<<"$report")  # as one line: CMake breaks it
[[ $report == *"the last from this build, was removed already; nothing removed"* ]] ||
  fail "a second uninstall did not say that the install was removed already: $report"
[[ $(tree "$first") == "$kept" ]] || fail "$first: a second uninstall changed it"
rm -rf "$first"

if [[ ${UNINSTALL_TEST_NAMESPACE-} != own ]]; then
  why="need root, for a mount namespace"
  ((EUID != 0)) || why="need a mount namespace, which cannot be made here (a plain chroot?)"
  echo "uninstall_test: the installs with DESTDIR $why: not tested" >&2
  exit 77
fi
# The system's files, at the paths that an install with DESTDIR stages.
mount -t tmpfs none /usr/local
stage=$scratch/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
while read -r path; do
  mkdir -p "${path%/*}"
  echo "the system's own" >"$path"
done <"$build/install_manifest.txt"
rm -rf "$stage"

# Every path under a folder with its type, link and contents, or "none".
state() {
  [[ -e $1 ]] || { echo none; return; }
  (cd "$1" && find . -mindepth 1 -printf '%p %y %l\n' | sort && find . -type f -exec md5sum {} + | sort)
}
system=$(state /usr/local)
uninstall() { cmake --build "$build" --target uninstall 2>&1; }

# With the install's DESTDIR, the staged files go, and the folders made for
# them: the stage is as before the install.
DESTDIR=$stage cmake --install "$build" >/dev/null
[[ -f $stage/usr/local/bin/client ]] || fail "DESTDIR=$stage: not installed there"
report=$(DESTDIR=$stage uninstall) || fail "DESTDIR=$stage: the uninstall failed: $report"
[[ ! -e $stage ]] || fail "DESTDIR=$stage: the uninstall left $(state "$stage")"
[[ $(state /usr/local) == "$system" ]] || fail "DESTDIR=$stage: the uninstall changed /usr/local"

# Refused, with nothing removed: what the install staged, where it was not
# staged, and the system's files. DESTDIR: the uninstall's, or "-" for none;
# a DESTDIR of the install's own, or "-" for none; "link" makes the stage's
# bin a link to the system's.
elsewhere=$scratch/elsewhere
cases=(
  "-|$stage||was staged in DESTDIR=$stage, but this uninstall has no DESTDIR"
  "$elsewhere|$stage||but this uninstall has DESTDIR=$elsewhere"
  "$stage|-||was not staged (no DESTDIR), but this uninstall has DESTDIR=$stage"
  "$stage/|$stage|link|is in /usr/local/bin, outside DESTDIR=$stage"
  "stage|stage||DESTDIR stage is not an absolute path"
)
plain=$scratch/plain
for case in "${cases[@]}"; do
  IFS='|' read -r given installed change reason <<<"$case"
  rm -rf "$stage" "$plain"
  if [[ $installed == - ]]; then
    cmake --install "$build" --prefix "$plain" >/dev/null
  else
    (cd "$scratch" && DESTDIR=$installed cmake --install "$build" >/dev/null)
  fi
  if [[ $change == link ]]; then
    rm -r "$stage/usr/local/bin"
    ln -s /usr/local/bin "$stage/usr/local/bin"
  fi
  # Where the install was not staged, the stage holds the same files.
  [[ $installed == - ]] && cp -r "$plain/." "$stage/"
  before=$(state "$scratch")
  if [[ $given == - ]]; then
    report=$(uninstall) && fail "no DESTDIR, after an install with DESTDIR=$installed: not refused"
  else
    report=$(DESTDIR=$given uninstall) && fail "DESTDIR=$given, after the install's $installed: not refused"
  fi
  report=$(tr -s ' \n' ' ' <<<"$report")  # as one line: CMake breaks it
  [[ $report == *"$reason"*"; nothing removed"* ]] || fail "$case: not said why: $report"
  [[ $(state "$scratch") == "$before" ]] || fail "$case: the refused uninstall changed the install"
  [[ $(state /usr/local) == "$system" ]] || fail "$case: the refused uninstall changed /usr/local"
done
echo "uninstall_test: the uninstall target removes what the install put in place, and nothing else," \
  "with DESTDIR too"
