#!/usr/bin/env bash
# Completes client's command lines in one shell, with the completion that
# the project installs for it, while servers of the test's own run, and
# checks what is offered. fish is typed to as well, in its line editor. As
# root, the project is then installed under /usr/local (a file system of the
# test's own there), and the shell, as it starts with no configuration,
# completes the client's options from there.
#   tests/completion_test.sh bash|zsh|fish SERVER SOURCE_FOLDER
# Exits 77 (skipped) where the shell, or bash-completion for bash, is not
# installed; under CI=true that fails instead.
# It runs in a PID namespace of its own (tests/own_pid_namespace.sh), where
# the only servers are its own and the ids offered are checked to the last
# one, and which ends whatever it leaves running.
set -euo pipefail
usage='usage: tests/completion_test.sh bash|zsh|fish SERVER SOURCE_FOLDER'
shell=${1:?$usage}
server=${2:?$usage}
source_dir=$(cd "${3:?$usage}" && pwd)
completions=$source_dir/completion
fail() { echo "completion_test: $shell: $*" >&2; exit 1; }
skip() {
  [[ ${CI-} == true ]] && fail "$* (CI installs it)"
  echo "completion_test: $shell: $*: not tested" >&2
  exit 77
}

bash_completion=/usr/share/bash-completion/bash_completion
case $shell in
  bash) [[ -r $bash_completion ]] || skip "bash-completion is not installed" ;;
  zsh) command -v zsh >/dev/null || skip "zsh is not installed" ;;
  fish)
    command -v fish >/dev/null || skip "fish is not installed"
    command -v python3 >/dev/null || skip "python3, which types to fish, is not installed"
    ;;
  *) fail "$usage" ;;
esac

source "$(dirname "$0")/own_pid_namespace.sh" "$0" "$@"

started=()
scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'end_own_processes; rm -rf "$scratch"' EXIT
cp "$server" "$scratch/server"
cp -r "$completions" "$scratch/completion"
chmod -R a+rX "$scratch"

# Starts a program with its output in a file and waits until it has written
# a line, the id line of a server; its id goes in `id`, the file's name in
# `log`. RUN_AS: a user id.
start() {
  log=$scratch/log.${#started[@]}
  if [[ -n ${RUN_AS-} ]]; then
    setpriv --reuid="$RUN_AS" --regid="$RUN_AS" --clear-groups "$@" >"$log" &
  else
    "$@" >"$log" &
  fi
  id=$!
  started+=("$id")
  for _ in $(seq 100); do
    [[ -s $log ]] && return
    sleep 0.05
  done
  fail "$* wrote nothing"
}

# Writes, for each command line given (the text before the cursor), "== LINE"
# and then each word that the shell offers for it, one a line, and notes on
# them: in bash its compopt calls, "~ compopt OPTIONS", in zsh and fish the
# descriptions shown, "~ WORD -- TEXT". A "line" !COMMAND is not completed:
# sh runs COMMAND there, in between. Last come "== leaked" and the names of
# the variables that the completions left set in the shell, which completes
# every line in the one process. Run as the given user (empty: this one),
# with the completion in the test's folder, or where OFFERS_SETUP is set,
# the one that the shell finds after that code of its own (none: as it
# starts).
offers() {
  local user=$1
  shift
  local as=() setup
  [[ -n $user ]] && as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
  case $shell in
    bash) setup=${OFFERS_SETUP-"source $scratch/completion/client.bash"} ;;
    zsh) setup=${OFFERS_SETUP-"fpath=($scratch/completion \$fpath)"} ;;
    fish) setup=${OFFERS_SETUP-"source $scratch/completion/client.fish"} ;;
  esac
  # shellcheck disable=SC2016 # the scripts are expanded by that shell
  case $shell in
    bash) "${as[@]}" bash -c '
      source "$1"
      # As bash-completion loads a completion at the first Tab, where the
      # setup has given none.
      eval "$2"
      complete -p client &>/dev/null || __load_completion client
      shift 2
      # Outside a completion compopt fails: show what it is asked instead.
      compopt() { echo "~ compopt $*"; }
      # Set before, as the completing does: BASH_REMATCH by bash-completion.
      line= before= COMP_LINE= COMP_POINT= COMP_WORDS=() COMP_CWORD= COMPREPLY=()
      [[ x =~ x ]]
      before=$(compgen -v)
      for line; do
        echo "== $line"
        [[ $line == "!"* ]] && { sh -c "${line#!}"; continue; }
        # As bash splits a line: at blanks, and around each "=".
        COMP_LINE=$line COMP_POINT=${#line}
        read -ra COMP_WORDS <<<"${line//=/ = }"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        _client
        printf "%s\n" "${COMPREPLY[@]}"
      done
      echo "== leaked"
      comm -13 <(sort <<<"$before") <(compgen -v | sort)' bash "$bash_completion" "$setup" "$@" ;;
    fish) "${as[@]}" fish "${fish_configuration[@]}" -c '
      eval $argv[1]
      set -l line
      set -l name
      set -l offer
      set -l before
      set before (set --names)
      for line in $argv[2..-1]
        echo "== $line"
        if string match -q -- "!*" $line
          sh -c (string sub -s 2 -- $line)
          continue
        end
        for offer in (complete -C $line)
          printf "%s\n" (string split -f 1 \t -- $offer)
          string match -q -- "*"\t"*" $offer; and echo "~ "(string replace \t " -- " -- $offer)
        end
      end
      echo "== leaked"
      for name in (set --names)
        contains -- $name $before; or echo $name
      end
      true' "$setup" "$@" ;;
    zsh) "${as[@]}" zsh -f "$scratch/zsh_driver" "$setup" "$@" ;;
  esac | sed -E '/^== /!{s/=$//; s/^(~ [^ ]+)= /\1 /}' # bash and fish offer --wait=, zsh --wait
}
# fish as the test runs it: without a configuration, or as installed, with
# its own and no user's.
fish_configuration=(--no-config)

# zsh completes only in its line editor: an interactive zsh on a
# pseudo-terminal is typed each line and a Tab, and its compadd writes
# what it is given to a file. That zsh lists no matches: with a long list
# it would ask whether to show it, and the next keystroke would answer.
# Before the first line and after the last, it writes its variables' names.
cat >"$scratch/zsh_driver" <<'EOF'
zmodload zsh/zpty
setup=$1
shift
hits=$(mktemp)  # no EXIT trap: zpty's child would run it
# Waits, with a deadline, until the file has $1 lines "-- done".
await() {
  local i
  for i in {1..400}; do
    (( $(grep -cx -- '-- done' $hits) >= $1 )) && return
    sleep 0.025
  done
  print -u2 "zsh did not complete in time"
  rm -f $hits
  exit 1
}
zpty z zsh -f -i
zpty -w z "PROMPT='>'; unsetopt auto_list; ${setup:+$setup; }autoload -U compinit; compinit -u -D"
# A compadd with -D, -O or -A only filters words or stores them: it offers
# none. One with -d names the strings shown for its words, "WORD  -- TEXT"
# where described.
zpty -w z 'compadd() {
  local -a offered
  (( ${@[(I)-[DOA]]} )) || { builtin compadd -O offered "$@"; print -rl -- $offered >>'$hits'; }
  (( ${@[(I)-d]} )) && print -rl -- "~ "${^${(P)${@[${@[(I)-d]}+1]}}} >>'$hits'
  builtin compadd "$@"
}'
zpty -w z 'complete() { zle complete-word; print -- "-- done" >>'$hits' }; zle -N complete; bindkey "^I" complete'
zpty -w z "print -rl -- \${(k)parameters} >$hits.before; print -- '-- done' >>$hits"
await 1
n=1
for line; do
  print -r -- "== $line" >>$hits
  if [[ $line == '!'* ]]; then
    sh -c ${line#!}
    continue
  fi
  zpty -w -n z "$line"$'\t'
  await $(( ++n ))
  zpty -w -n z $'\C-u'
done
zpty -w z "print -rl -- \${(k)parameters} >$hits.after; print -- '-- done' >>$hits"
await $(( ++n ))
zpty -w z exit
zpty -d z
grep -vx -- '-- done' $hits | awk '/^== / { print; delete seen; next } !seen[$0]++'
print -- "== leaked"
comm -13 <(sort $hits.before) <(sort $hits.after)
rm -f $hits $hits.before $hits.after
EOF

start "$scratch/server"
one=$id
start "$scratch/server"
two=$id
# A server that ends while the shell that completes runs: its parent, not
# the test, waits for it, so that it is gone once it has ended.
# shellcheck disable=SC2016 # expanded by that shell
start bash -c '"$1" & wait' bash "$scratch/server"
read -r ended <"$log"
# Processes that are not servers: named like one, or not at all.
cp "$server" "$scratch/serverd"
cp "$server" "$scratch/myserver"
not_servers=()
for program in "$scratch/serverd" "$scratch/myserver"; do
  start "$program"
  not_servers+=("$id")
done
start sh -c 'echo; exec sleep 1000'
not_servers+=("$id")
others=() # another user's servers: offered to root
if ((EUID == 0)); then
  RUN_AS=65534 start "$scratch/server"
  others+=("$id")
fi
prefix=${one:0:${#one}-1}

# What must be offered after each line: words, or "ids": the servers that
# the user may notify, and nothing else.
cases=(
  "client |ids"
  "client $prefix|ids"
  "client -|--help --version --check --wait --"
  "client --|--help --version --check --wait --"
  "client --he|--help"
  "client --c|--check"
  "client --check |ids"
  "client --check -|--wait --"
  "client --check --w|--wait"
  "client --check --he|"
  "client --check --wait=|"
  "client --check --wait=1 |ids"
  "client --check -- |ids"
  "client --w|--wait"
  "client --wait|--wait"
  "client --wait=|"
  "client --wait=1 |ids"
  "client --wait=1 -|--check --wait --"
  "client --wait=1 --w|--wait"
  "client --wait=1 --check |ids"
  "client --wait=1 --check -|--wait --"
  "client --wait=1 --check --wait=2 -- |ids"
  "client --wait=1 -- |ids"
  "client -- |ids"
  "client -- -|"
  "client --help |"
  "client $one |"
  "client -- $one |"
  "client --wait=1 $one |"
  "client --check $one |"
  "client $one -|"
  "client $one --|"
  "client -- $one -|"
  "client --wait=1 $one -|"
  "client --check --wait=1 $one -|"
)

# Checks that the offered ids are servers, that the ones given are among
# them, and that no one of the processes that are not servers is. In a
# namespace of its own, no other id is offered.
check_ids() {
  local line=$1 offered=$2
  shift 2
  local id word name typed=${line##* }
  for id in "$@"; do
    [[ $id == "$typed"* ]] || continue
    grep -qx "$id" <<<"$offered" || fail "$line: $id not offered"
  done
  for id in "${not_servers[@]}"; do
    ! grep -qx "$id" <<<"$offered" || fail "$line: offered $id, not a server ($(cat "/proc/$id/comm"))"
  done
  while read -r word; do
    [[ -z $word ]] && continue
    [[ $word =~ ^[0-9]+$ ]] || fail "$line: offered $word among the ids"
    { read -r name <"/proc/$word/comm"; } 2>/dev/null || name=server # ended since
    [[ $name == server ]] || fail "$line: offered $word, not a server"
    [[ $word == "$typed"* ]] || fail "$line: offered $word"
    [[ " $* " == *" $word "* ]] || fail "$line: offered $word, not a server of the test"
  done <<<"$offered"
}

# Words, one a line, as one sorted line.
as_set() { grep -v '^$' <<<"$1" | sort | paste -sd ' '; }

# The lines of the table, then the same shell completes again once a server
# has ended: a completion that kept its ids from the last time offers it.
lines=()
for test in "${cases[@]}"; do lines+=("${test%%|*}"); done
lines+=("client " "!kill $ended; for _ in \$(seq 200); do [ -d /proc/$ended ] || exit; sleep 0.05; done" "client ")
results=$(offers "" "${lines[@]}")
# What the shell offered after the Nth line given (or after all of them), and
# the notes on it.
offered_after() { awk -v k="$1" '/^== / { n++; next } n == k && !/^~ /' <<<"$2"; }
notes_after() { awk -v k="$1" '/^== / { n++; next } n == k && /^~ /' <<<"$2"; }
at=0
for test in "${cases[@]}"; do
  line=${test%%|*}
  expected=${test#*|}
  ((at += 1))
  offered=$(offered_after $at "$results")
  if [[ $expected == ids ]]; then
    check_ids "$line" "$offered" "$one" "$two" "$ended" "${others[@]}"
  else
    [[ $(as_set "$offered") == $(as_set "${expected// /$'\n'}") ]] ||
      fail "$line: offered [$(as_set "$offered")], not [$expected]"
  fi
  notes=$(notes_after $at "$results")
  if [[ $shell == bash ]]; then
    # No space after --wait= alone, as its seconds follow.
    if [[ $expected == --wait ]]; then
      grep -qx -- '~ compopt -o nospace' <<<"$notes" || fail "$line: a space would follow --wait="
    else
      ! grep -q -- nospace <<<"$notes" || fail "$line: no space would follow the word ($notes)"
    fi
  else
    # zsh and fish describe each option.
    while read -r word; do
      [[ $word == -* ]] || continue
      [[ -n $(awk -v word="$word" '$2 == word && $3 == "--" && NF > 3' <<<"$notes") ]] ||
        fail "$line: $word offered without a description"
    done <<<"$offered"
  fi
done
((at += 1))
check_ids "client " "$(offered_after $at "$results")" "$one" "$two" "$ended" "${others[@]}"
[[ ! -d /proc/$ended ]] || fail "server $ended did not end in time"
((at += 2))
offered=$(offered_after $at "$results")
! grep -qx "$ended" <<<"$offered" || fail "client : offered $ended again, a server that has ended"
check_ids "client " "$offered" "$one" "$two" "${others[@]}"
leaked=$(offered_after $((${#lines[@]} + 1)) "$results")
[[ -z $(as_set "$leaked") ]] || fail "the completion left variables set in the shell: $(as_set "$leaked")"

if [[ $shell == bash ]]; then
  set_by_file=$(bash -c 'source "$1"; source "$2"; complete -p client' bash "$bash_completion" \
    "$scratch/completion/client.bash")
  [[ $set_by_file == 'complete -F _client client' ]] || fail "complete -p client: $set_by_file"
fi

# Another user is offered its own servers only.
if ((EUID == 0)); then
  offered=$(offered_after 1 "$(offers 65534 "client ")")
  check_ids "client " "$offered" "${others[@]}"
  ! grep -qxE "$one|$two" <<<"$offered" || fail "another user is offered root's servers"
fi

# fish, typed to on a pseudo-terminal: after each line, a Tab, then a key
# that writes the line and the cursor's place, "LINE|CURSOR". The seconds
# follow --wait= in the same word: no space after it, and the cursor there.
if [[ $shell == fish ]]; then
  cat >"$scratch/fish_driver.py" <<'EOF'
import os, pty, select, sys, time
record, init, *lines = sys.argv[1:]
pid, terminal = pty.fork()
if pid == 0:
    os.execvp("fish", ["fish", "--no-config", "--interactive", "--init-command", init])
def await_records(count):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(record) and open(record).read().count("\n") >= count:
            return
        if select.select([terminal], [], [], 0.02)[0]:
            os.read(terminal, 65536)  # what fish shows: read, so that it never waits to write
    os.kill(pid, 9)
    sys.exit("fish did not complete in time")
for count, line in enumerate(lines, 1):
    os.write(terminal, line.encode() + b"\t\x18")  # Tab, then Ctrl-X
    await_records(count)
    os.write(terminal, b"\x15")  # Ctrl-U: an empty line for the next
os.kill(pid, 9)
os.waitpid(pid, 0)
EOF
  init="source '$scratch/completion/client.fish'; set -g fish_history ''"
  init+="; bind \\cx 'printf \"%s|%s\\n\" (commandline) (commandline -C) >>$scratch/typed'"
  HOME=$scratch XDG_DATA_HOME=$scratch XDG_CONFIG_HOME=$scratch python3 "$scratch/fish_driver.py" "$scratch/typed" \
    "$init" "client --wa" "client --check --w" "client --wait=1 --c" || fail "the typing failed"
  typed=$(cat "$scratch/typed")
  [[ $typed == $'client --wait=|14\nclient --check --wait=|22\nclient --wait=1 --check |24' ]] ||
    fail "typed and completed: [${typed//$'\n'/] [}]"
fi

# Installed under /usr/local, under /usr as the Debian package installs it,
# and under a prefix of its own, in this mount namespace alone, the shell
# completes from there: as it starts (bash with bash-completion's own
# folders, zsh -f with its own fpath, fish with its own configuration), or
# under the prefix of its own with the line that the README gives; under
# /usr/local fish looks only where XDG_DATA_DIRS names /usr/local/share.
# /usr/local and /opt are file systems of the test's own; under /usr, the
# folder of the shell's completions is the test's stage, bound there.
if ((EUID == 0)); then
  cmake -S "$source_dir" -B "$scratch/build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$scratch/build" --target server client manual_pages >/dev/null
  mount -t tmpfs none /usr/local
  mount -t tmpfs none /opt
  own=/opt/signal-notify
  cmake --install "$scratch/build" --prefix /usr/local >/dev/null
  cmake --install "$scratch/build" --prefix "$own" >/dev/null
  DESTDIR=$scratch/stage cmake --install "$scratch/build" --prefix /usr >/dev/null
  case $shell in
    bash)
      folder=/usr/share/bash-completion/completions
      line="source $own/share/bash-completion/completions/client"
      ;;
    zsh)
      folder=/usr/share/zsh/vendor-completions
      line="fpath+=($own/share/zsh/site-functions)"
      ;;
    fish)
      folder=/usr/share/fish/vendor_completions.d
      line="set -p fish_complete_path $own/share/fish/vendor_completions.d"
      # What fish makes at its first start from the manual pages that
      # MANPATH finds, the prefix's among them, as the README has it set:
      # a completion of the options it reads there, which comes after the
      # vendors' but before a folder appended to the path.
      mkdir -p "$scratch/.local/share/fish/generated_completions"
      python3 /usr/share/fish/tools/create_manpage_completions.py \
        --directory "$scratch/.local/share/fish/generated_completions" "$own/share/man/man1/client.1.gz"
      [[ -f $scratch/.local/share/fish/generated_completions/client.fish ]] || fail "fish made no completion of client(1)"
      ;;
  esac
  [[ -d $folder ]] || fail "$folder: not there, where $shell looks"
  fish_configuration=()
  unset XDG_DATA_DIRS
  for prefix in /usr/local "$own" /usr; do  # /usr last: its folder stays bound
    setup=""
    case $prefix in
      /usr/local) [[ $shell == fish ]] && export XDG_DATA_DIRS=/usr/local/share:/usr/share ;;
      /usr) mount --bind "$scratch/stage$folder" "$folder" ;;
      *) setup=$line ;;
    esac
    offered=$(HOME=$scratch XDG_CONFIG_HOME=$scratch XDG_DATA_HOME=$scratch/.local/share OFFERS_SETUP=$setup \
      offers "" "client -")
    offered=$(offered_after 1 "$offered")
    [[ $(as_set "$offered") == "$(as_set $'--help\n--version\n--check\n--wait\n--')" ]] ||
      fail "installed under $prefix${setup:+, with $setup}, client - is offered [$(as_set "$offered")]"
    unset XDG_DATA_DIRS
  done
  # Debian's zsh runs compinit for no new user (its zshrc does so on Ubuntu
  # alone), so it completes nothing: with the README's line in ~/.zshrc it
  # takes the installed completion.
  if [[ $shell == zsh ]]; then
    home=$scratch/new-user
    mkdir "$home"
    # shellcheck disable=SC2016 # expanded by that shell
    registered='print -r -- ${_comps[client]-none}'
    taken=$(HOME=$home env -u ZDOTDIR zsh -i -c "$registered" </dev/null 2>&1)
    [[ $taken == none ]] || fail "a new user's zsh took [$taken] for client, with no compinit of its own"
    echo 'autoload -Uz compinit && compinit' >"$home/.zshrc"
    taken=$(HOME=$home env -u ZDOTDIR zsh -i -c "$registered" </dev/null 2>&1)
    [[ $taken == _client ]] || fail "with compinit in ~/.zshrc, zsh took [$taken] for client, not _client"
  fi
fi

where="in a PID namespace of its own"
((EUID == 0)) && where+=", and installed under /usr/local, /usr and $own"
echo "completion_test: $shell: client's options and servers are offered, and nothing else ($where)"
