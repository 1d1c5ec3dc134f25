#!/usr/bin/env bash
# Holds the client's --help, its manual page and the README to one list:
# every message and --check line that the client writes, which each of the
# three must name; and holds the README and CONTRIBUTING.md to it the other
# way: a message of the client's that either quotes is one of the list.
#   tests/messages_test.sh CLIENT SOURCE_FOLDER
# Exits 77 (skipped) where groff is not installed; under CI=true that fails.
set -euo pipefail
usage='usage: tests/messages_test.sh CLIENT SOURCE_FOLDER'
client=${1:?$usage}
source_dir=${2:?$usage}
fail() { echo "messages_test: $*" >&2; exit 1; }
if ! command -v groff >/dev/null; then
  [[ ${CI-} == true ]] && fail "groff is not installed (CI installs it)"
  echo "messages_test: groff is not installed: not tested" >&2
  exit 77
fi

messages=(
  # Status 1, after "client: PID: ".
  'No such process'
  'Operation not permitted'
  'a thread of process P, not a process; nothing sent'
  'not running (a zombie); nothing sent'
  'started this client; nothing sent'
  "leads this client's session; nothing sent"
  "leads the session of this client's terminal; nothing sent"
  'cannot tell whether it started this client: ancestor N is not visible in this /proc; nothing sent'
  'does not handle SIGUSR1; nothing sent'
  'blocks SIGUSR1, but nothing takes it; nothing sent'
  'cannot tell whether it handles SIGUSR1: WHY; nothing sent'
  'no /proc'
  'not visible in this /proc'
  'it is stopped'
  'it is frozen'
  'its wait could not be read (ERROR)'
  'cannot read /proc/ID/FILE: ERROR'
  'thread TID waits with a signal mask of its own'
  'thread TID runs with it blocked, perhaps for now'
  '(waited SECONDS s)'
  'write error: ERROR'
  # Status 2.
  'usage: client [--check] [--wait=SECONDS] PID'
  'unknown option'
  'invalid process id'
  'process id out of range'
  'needs its seconds: --wait=SECONDS'
  'invalid number of seconds (0 to 3600, at most three decimals)'
  'seconds out of range (0 to 3600)'
  # What --check found, after "PID: ".
  'catches SIGUSR1'
  'ignores SIGUSR1'
  'reads SIGUSR1 from a signalfd'
  'thread TID waits for SIGUSR1 in sigwait'
)

# Each text as one line, in lower case (the manual page sets names such as
# TID in italics, tid), with runs of white space as one blank.
flat() { tr '\n' ' ' | tr -s '[:space:]' ' ' | tr '[:upper:]' '[:lower:]'; }
help=$("$client" --help | flat)
manual=$(groff -man -Tascii -P-cbou -rLL=10000n -rHY=0 "$source_dir/man/client.1" 2>/dev/null | flat)
readme=$(flat <"$source_dir/README.md")

missing=0
for message in "${messages[@]}"; do
  wanted=$(flat <<<"$message")
  wanted=${wanted% }
  for place in help manual readme; do
    [[ ${!place} == *"$wanted"* ]] && continue
    echo "messages_test: the $place does not name: $message" >&2
    missing=1
  done
done

# The list as patterns that match a message as the client writes it: the
# words in capitals stand for what the client puts there.
patterns=()
for message in "${messages[@]}"; do
  pattern=$(sed -E 's/[][\\.*^$()+?{}|]/\\&/g; s/\b(P|N|TID|WHY|ERROR|ID|FILE|SECONDS)\b/.+/g' <<<"$message")
  patterns+=("$pattern")
done
# What the documents quote the client as writing: each `client: ...` in
# code, and each line of a terminal session that begins so. A quote that
# ends at "client: PID: " or "client: " introduces a message, and is none.
stray=$(for document in README.md CONTRIBUTING.md; do
  {
    tr '\n' ' ' <"$source_dir/$document" | tr -s ' ' | grep -o '`client: [^`]*`' | tr -d '`' || :
    grep '^client: ' "$source_dir/$document" || :
  } | while IFS= read -r quote; do
    text=${quote#client: }
    [[ -z $text || $text == *': ' ]] && continue
    for pattern in "${patterns[@]}"; do
      [[ $text =~ ^(.*: )?${pattern}$ ]] && continue 2
    done
    echo "$document quotes a message that the client does not write: $quote"
  done
done)
if [[ -n $stray ]]; then
  echo "messages_test: ${stray//$'\n'/$'\n'messages_test: }" >&2
  missing=1
fi
((missing == 0)) || exit 1
echo "messages_test: --help, client(1) and the README name all ${#messages[@]} messages," \
  "and the README and CONTRIBUTING.md quote no other"
