#!/usr/bin/env bash
# Builds the tree again as BUILD_FOLDER was configured, in a folder of its
# own, so that the user's build is left as it was; installs that build into
# a temporary prefix, checks the manual pages, makes the Debian package,
# checks it with lintian and checks that its server answers a notification.
# Needs groff, dpkg-deb and lintian. It runs in a PID namespace of its own
# (tests/own_pid_namespace.sh), which ends the server.
#   tests/package_test.sh BUILD_FOLDER
set -euo pipefail
source "$(dirname "$0")/own_pid_namespace.sh" "$0" "$@"
build=${1:?usage: tests/package_test.sh BUILD_FOLDER}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'end_own_processes; rm -rf "$scratch"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

touch "$scratch/started"

# A build as BUILD_FOLDER's, without the tests.
settings=()
while IFS= read -r entry; do settings+=("-D$entry"); done < <(grep -E \
  '^(CMAKE_BUILD_TYPE|CMAKE_(C|CXX)_COMPILER|CMAKE_(C|CXX|EXE_LINKER)_FLAGS|CMAKE_STRIP|CMAKE_TOOLCHAIN_FILE|SIGNAL_NOTIFY_STATIC):' \
  "$build/CMakeCache.txt")
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")
build_again() {
  cmake -S "$source_dir" -B "$1" -G "$generator" "${settings[@]}" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$1" >/dev/null
  local said
  said=$(cd "$1" && cpack -G DEB 2>&1)
  # The package depends on nothing on purpose: nothing to say of it.
  ! grep -q CPACK_DEBIAN_PACKAGE_DEPENDS <<<"$said" || fail "cpack -G DEB: $(grep CPACK_DEBIAN_PACKAGE_DEPENDS <<<"$said")"
}
build_again "$scratch/build"
own=$scratch/build

# zsh's completion goes where zsh looks: site-functions under a prefix of
# the user's, vendor-completions under /usr, as in the package.
installed=(bin/server bin/client share/man/man1/server.1.gz share/man/man1/client.1.gz
  share/bash-completion/completions/client share/fish/vendor_completions.d/client.fish)
cmake --install "$own" --prefix "$scratch/prefix" --strip >/dev/null
for file in "${installed[@]}" share/zsh/site-functions/_client; do
  [[ -f $scratch/prefix/$file ]] || fail "not installed: $file"
done
for program in bin/server bin/client; do
  [[ -x $scratch/prefix/$program ]] || fail "not installed as a program: $program"
done
[[ ! -e $scratch/prefix/share/doc ]] || fail "a plain install holds the package's own files"

for page in "$source_dir"/man/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "$page: groff failed"
  [[ -z $warnings ]] || fail "$page: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' EXAMPLES NOTES 'SEE ALSO'; do
    grep -q "^\.SH \"\?$section\"\?\$" "$page" || fail "$page: no section $section"
  done
  for reference in 'kill (1)' 'signal (7)'; do
    grep -q "^\.BR ${reference}" "$page" || fail "$page: SEE ALSO lacks ${reference// /}"
  done
done

package=$(ls "$own"/signal-notify_*.deb)
[[ -z $(dpkg-deb -f "$package" Depends) ]] || fail "static programs should depend on nothing"
[[ $(dpkg-deb -f "$package" Built-Using) == "glibc (= "*")" ]] || fail "static programs should name glibc in Built-Using"
for field in Package Version Maintainer Description; do
  [[ -n $(dpkg-deb -f "$package" "$field") ]] || fail "package has no $field"
done
# Nothing to say, down to lintian's notes: every override is used, and the
# programs hold no section that Debian strips.
if ! report=$(lintian --display-info --fail-on error,warning,info "$package" 2>&1); then
  echo "$report" >&2
  fail "lintian found errors, warnings or notes"
fi

dpkg-deb -x "$package" "$scratch/unpacked"
[[ ! -e $scratch/unpacked/usr/share/zsh/site-functions ]] || fail "the package puts zsh's completion in site-functions"
doc=usr/share/doc/signal-notify
for file in "${installed[@]/#/usr/}" usr/share/zsh/vendor-completions/_client $doc/copyright \
  $doc/changelog.Debian.gz; do
  [[ -f $scratch/unpacked/$file ]] || fail "not in the package: $file"
done

# One version everywhere: the package, its changelog, the pages, --version.
version=$(dpkg-deb -f "$package" Version)
upstream=${version%-*}
[[ $(zcat "$scratch/unpacked/$doc/changelog.Debian.gz" | head -1) == "signal-notify ($version) "* ]] ||
  fail "the changelog's newest entry is not $version"
for page in "$source_dir"/man/*.1; do
  grep -q "^\.TH .* \"signal-notify $upstream\"" "$page" || fail "$page: not for version $upstream"
done
[[ $("$scratch/unpacked/usr/bin/client" --version) == "client (signal-notify) $upstream" ]] ||
  fail "client --version is not $upstream"

# Another build of the same tree, in another folder and later, makes the same
# package, byte for byte.
build_again "$scratch/again"
cmp -s "$package" "$scratch/again/${package##*/}" || fail "two builds of the same tree made different packages"

# The source package: the tree under one folder, without build folders.
(cd "$own" && cpack --config CPackSourceConfig.cmake >/dev/null)
source_package=$(ls "$own"/signal-notify-*-Source.tar.gz)
top=$(basename "$source_package" .tar.gz)
tar -tzf "$source_package" >"$scratch/source_files"
grep -qvx "$top/.*" "$scratch/source_files" && fail "the source package holds files outside $top/"
for file in CMakeLists.txt CMakePresets.json .ci/run server.cpp client.cpp packaging/changelog README.md CONTRIBUTING.md; do
  grep -qx "$top/$file" "$scratch/source_files" || fail "not in the source package: $file"
done
! grep -E '(^|/)(CMakeCache\.txt|\.git)$' "$scratch/source_files" || fail "the source package holds a build folder or .git"

# The packaged server answers the packaged client.
coproc SERVER { exec "$scratch/unpacked/usr/bin/server"; }
server_pid=$SERVER_PID
read -r -t 5 id <&"${SERVER[0]}" || fail "no id line from the packaged server"
[[ $id == "$server_pid" ]] || fail "the packaged server announced $id, not $server_pid"
"$scratch/unpacked/usr/bin/client" "$server_pid" || fail "the packaged client failed"
read -r -t 5 line <&"${SERVER[0]}" || fail "no report line from the packaged server"
[[ $line == "$(kill -l USR1)" ]] || fail "report line: $line"
changed=$(find "$build" -newer "$scratch/started" -print -quit)
[[ -z $changed ]] || fail "the build folder was changed: $changed"
echo "package_test: install, pages and package are sound"
