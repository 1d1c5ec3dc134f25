#!/usr/bin/env bash
# Runs a cross build's server and client under qemu-user: the server's id
# line and report line, and the client's argument handling, --help and
# --version.
#   .ci/cross_smoke.sh BUILD_FOLDER SIGUSR1_NUMBER
#
# Under qemu the target's /proc is qemu's own: /proc/PID/status describes the
# qemu process in the host's signal numbers, so the client's checks of how a
# process takes SIGUSR1 are not meaningful here. The native suite tests them.
#
# Signals go only to the server that this script starts: the invalid ids
# below, were one misread, would name that server or no process at all. It
# runs in a PID namespace of its own (tests/own_pid_namespace.sh), which
# ends the server.
set -euo pipefail
source "$(dirname "$0")/../tests/own_pid_namespace.sh" "$0" "$@"
build=${1:?usage: .ci/cross_smoke.sh BUILD_FOLDER SIGUSR1_NUMBER}
usr1=${2:?usage: .ci/cross_smoke.sh BUILD_FOLDER SIGUSR1_NUMBER}
IFS=';' read -r -a emulator < <(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -x ${emulator[0]:-} ]] || { echo "cross_smoke: $build has no emulator (qemu-user-static)" >&2; exit 1; }
fail() { echo "cross_smoke: $build: $*" >&2; exit 1; }

coproc SERVER { exec "${emulator[@]}" "$build/server"; }
server_pid=$SERVER_PID
read -r -t 10 id <&"${SERVER[0]}" || fail "no id line from the server"
[[ $id == "$server_pid" ]] || fail "the server announced $id, not $server_pid"
kill -USR1 "$server_pid"
read -r -t 10 line <&"${SERVER[0]}" || fail "no report line for SIGUSR1"
[[ $line == "$usr1" ]] || fail "report line $line, not $usr1"

client() { "${emulator[@]}" "$build/client" "$@"; }
status=0
client >/dev/null 2>&1 || status=$?
[[ $status == 2 ]] || fail "client with no argument: status $status, not 2"
for argument in "${id}x" "x$id" "$id.0" "-$id" "$id $id"; do
  status=0
  message=$(client "$argument" 2>&1) || status=$?
  [[ $status == 2 && $message == *"invalid process id"* ]] ||
    fail "client '$argument': status $status, $message"
done
status=0
client "$id" "$id" >/dev/null 2>&1 || status=$?
[[ $status == 2 ]] || fail "client with two arguments: status $status, not 2"
# None of those was sent: the next line is the next notification's.
client "$id" || fail "client $id failed"
read -r -t 10 line <&"${SERVER[0]}" || fail "no report line for the client's notification"
[[ $line == "$usr1" ]] || fail "report line $line, not $usr1"
read -r -t 1 line <&"${SERVER[0]}" && fail "a report line for nothing sent: $line"

[[ $(client --help) == "usage: client "*" PID"* ]] || fail "client --help"
[[ $(client --version) == "client (signal-notify) "* ]] || fail "client --version"
echo "cross_smoke: $build: server and client answer under ${emulator[0]##*/}"
