#!/usr/bin/env bash
# Installs into a temporary prefix, checks the manual pages, makes the Debian
# package and checks that its server answers a notification.
#   tests/package_test.sh BUILD_FOLDER
set -euo pipefail
build=${1:?usage: tests/package_test.sh BUILD_FOLDER}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" --strip >/dev/null
for program in bin/server bin/client; do
  [[ -f $scratch/prefix/$program && -x $scratch/prefix/$program ]] || fail "not installed as a program: $program"
done
for page in share/man/man1/server.1 share/man/man1/client.1; do
  [[ -f $scratch/prefix/$page ]] || fail "not installed: $page"
done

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

(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/signal-notify_*.deb)
[[ -z $(dpkg-deb -f "$package" Depends) ]] || fail "static programs should depend on nothing"
for field in Package Version Maintainer Description; do
  [[ -n $(dpkg-deb -f "$package" "$field") ]] || fail "package has no $field"
done
dpkg-deb -x "$package" "$scratch/unpacked"
for file in usr/bin/server usr/bin/client usr/share/man/man1/server.1 usr/share/man/man1/client.1; do
  [[ -f $scratch/unpacked/$file ]] || fail "not in the package: $file"
done

# The packaged server answers the packaged client.
coproc SERVER { exec "$scratch/unpacked/usr/bin/server"; }
server_pid=$SERVER_PID
read -r -t 5 id <&"${SERVER[0]}" || fail "no id line from the packaged server"
[[ $id == "$server_pid" ]] || fail "the packaged server announced $id, not $server_pid"
"$scratch/unpacked/usr/bin/client" "$server_pid" || fail "the packaged client failed"
read -r -t 5 line <&"${SERVER[0]}" || fail "no report line from the packaged server"
[[ $line == 10 ]] || fail "report line: $line"
echo "package_test: install, pages and package are sound"
