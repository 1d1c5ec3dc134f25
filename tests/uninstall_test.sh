#!/usr/bin/env bash
# Builds the programs in a build folder of its own, installs them into an
# empty prefix, one that holds folders and a file of its own, and one that
# does not exist yet, and checks that the uninstall target leaves each as it
# was: the user's build folder is never touched.
#   tests/uninstall_test.sh SOURCE_FOLDER
set -euo pipefail
source_dir=$(cd "${1:?usage: tests/uninstall_test.sh SOURCE_FOLDER}" && pwd)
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
    share/zsh/vendor-completions/_client share/fish/vendor_completions.d/client.fish; do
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
echo "uninstall_test: the uninstall target removes what the install put in place, and nothing else"
