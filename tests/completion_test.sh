#!/usr/bin/env bash
# Sources client's bash completion in a shell that runs two servers of its
# own, and checks what client <Tab> offers.
#   tests/completion_test.sh SERVER COMPLETION
set -euo pipefail
server=${1:?usage: tests/completion_test.sh SERVER COMPLETION}
completion=${2:?usage: tests/completion_test.sh SERVER COMPLETION}
fail() { echo "completion_test: $*" >&2; exit 1; }
started=()
scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'kill "${started[@]}" 2>/dev/null; rm -rf "$scratch"' EXIT

# Starts a server with its output in a file, and waits until it has
# announced itself.
start_server() {
  local log=$scratch/server.${#started[@]}
  "$server" >"$log" &
  started+=($!)
  for _ in $(seq 100); do
    [[ -s $log ]] && return
    sleep 0.05
  done
  fail "no server announced itself"
}

# What client <Tab> offers, after the given words.
offers() {
  COMP_WORDS=(client "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _client
  printf '%s\n' "${COMPREPLY[@]}"
}

# shellcheck source=/dev/null
source "$completion"
start_server
one=$!
start_server
two=$!
sleep 1000 &
started+=($!)
other=$!

offered=$(offers "")
for id in "$one" "$two"; do
  grep -qx "$id" <<<"$offered" || fail "$id not offered"
done
! grep -qx "$other" <<<"$offered" || fail "a process that is not a server was offered"
while read -r id; do
  [[ $(cat "/proc/$id/comm" 2>/dev/null || echo server) == server ]] || fail "offered $id, not a server"
done <<<"$offered"

prefix=${one:0:${#one}-1}
while read -r id; do
  [[ $id == "$prefix"* ]] || fail "offered $id for $prefix"
done < <(offers "$prefix")
grep -qx "$one" < <(offers -- "") || fail "$one not offered after --"
[[ -z $(offers "$one" "") ]] || fail "something offered after the id"
[[ $(offers --he) == --help ]] || fail "--help not offered"

# Another user is offered its own servers only.
if ((EUID == 0)); then
  cp "$server" "$completion" "$scratch/"
  install -d -o 65534 -g 65534 "$scratch/nobody"
  as_nobody=$(setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '
    source "$1/client.bash"
    "$1/server" >"$1/nobody/log" & own=$!
    for _ in $(seq 100); do [[ -s $1/nobody/log ]] && break; sleep 0.05; done
    COMP_WORDS=(client ""); COMP_CWORD=1; _client
    kill "$own"
    echo "own=$own"; printf "%s\n" "${COMPREPLY[@]}"' bash "$scratch")
  own=$(sed -n 's/^own=//p' <<<"$as_nobody")
  grep -qx "$own" <<<"$as_nobody" || fail "another user is not offered its own server"
  ! grep -qxE "$one|$two" <<<"$as_nobody" || fail "another user is offered root's servers"
fi
echo "completion_test: client <Tab> offers the servers, and nothing else"
