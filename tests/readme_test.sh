#!/usr/bin/env bash
# Runs the commands that README.md and CONTRIBUTING.md show, as written
# (sudo aside), in a copy of the source tree of the test's own, and fails on
# a block of commands that it does not know how to run: every command shown
# is run here, or in CI.
#   tests/readme_test.sh SOURCE_FOLDER RUN_GUARDED
#
# It runs in a PID namespace of its own (tests/own_pid_namespace.sh), which
# ends whatever it leaves running, and where the ids that it signals can
# name its own processes only.
# - The terminal session is replayed, each client under the test guard (a
#   client handed the id of a process that is not a server must be able to
#   signal nothing), and what it prints is compared with what the README
#   shows, with the ids that the shell gave.
# - The scripts run as they are printed, in the copy's folder, each 100
#   times pinned to one processor: every notification's line must be in
#   the server's output.
# - The start command, which builds and starts the server, runs first, in
#   the fresh copy: it must build the programs alone, in build/, and start a
#   server that says its id; the test then ends that server.
# - The other builds run in the copy, whose build/ is then configured
#   without the tests, so that the README's builds there build none (CI
#   builds and runs them); the programs-only build must put the programs in
#   build-programs/, and build no tests.
# - The installs and the uninstall run as root in a mount namespace of their
#   own, with empty folders on /usr/local and /opt: nothing on the machine
#   changes. As another user, or where no mount namespace can be made (a
#   plain chroot), they are skipped (status 77).
# - `apt-get install` would change the machine: each package that README.md
#   names must be installed instead; CONTRIBUTING.md's are CI's to check.
#   The package is made after the installs, from the build that their
#   commands made; `apt install` of the .deb is checked to name the file
#   that cpack made, and not run.
# - The quick benchmark runs; whether its targets were met is not judged
#   here, as no test asserts a speed. The full one is CI's to run.
set -euo pipefail
source "$(dirname "$0")/own_pid_namespace.sh" "$0" "$@"
usage='usage: tests/readme_test.sh SOURCE_FOLDER RUN_GUARDED'
source_dir=$(cd "${1:?$usage}" && pwd)
run_guarded=$(realpath "${2:?$usage}")
fail() { echo "readme_test: $*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'end_own_processes; rm -rf "$scratch"' EXIT
copy=$scratch/source
mkdir "$copy" "$scratch/blocks"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -

# The fenced blocks of both documents, one file each, named by their
# document, order and language.
awk -v folder="$scratch/blocks" '
  FNR == 1 { document = FILENAME; sub(/.*\//, "", document); sub(/\.md$/, "", document) }
  !inside && /^```[a-z]+$/ { inside = 1; file = sprintf("%s/%s-%02d.%s", folder, document, ++count, substr($0, 4)); next }
  inside && /^```$/ { inside = 0; close(file); next }
  inside { print > file }
' "$copy/README.md" "$copy/CONTRIBUTING.md"

# The block's commands, as the test runs them: sudo aside.
without_sudo() { sed -E 's/(^|&& |\(|; )sudo /\1/g' "$1"; }

# Waits, with a deadline, until the file has at least that many lines.
await_lines() {
  for _ in $(seq 200); do
    (($(wc -l <"$1") >= $2)) && return
    sleep 0.025
  done
  fail "$3: expected ${2} lines of output, got $(wc -l <"$1")"
}

# The terminal session: "$ COMMAND" lines, each followed by what it prints.
# A job started with & is shown with its job line, "[N] ID", as an
# interactive shell prints it; its id stands for the real one in what
# follows.
replay() {
  local terminal=$scratch/terminal line command=""
  : >"$terminal"
  local -A real=() jobs=() servers=()
  local expected=() lines=() seen=0
  step() {
    local shown=$command example
    for example in "${!real[@]}"; do command=${command//$example/${real[$example]}}; done
    if [[ $command == *' &' ]]; then
      local words=()
      read -ra words <<<"${command% &}"
      (cd "$copy" && exec "${words[@]}") >>"$terminal" 2>&1 &
      [[ ${expected[0]-} =~ ^\[([0-9]+)\]\ ([0-9]+)$ ]] || fail "$shown: no job line after it"
      jobs[${BASH_REMATCH[1]}]=$!
      real[${BASH_REMATCH[2]}]=$!
      [[ ${words[0]} == ./build/server ]] && servers[$!]=1
      expected=("${expected[@]:1}")
    elif [[ $command == 'kill %'* ]]; then
      local job ids=()
      for job in ${command#kill }; do ids+=("${jobs[${job#%}]}"); done
      kill "${ids[@]}"
    elif [[ $command == ./build/client\ * ]]; then
      local arguments=() target=0 mode=probe
      read -ra arguments <<<"${command#./build/client }"
      local id=${arguments[-1]}
      if [[ " ${real[*]} " == *" $id "* ]]; then
        target=$id
        [[ -n ${servers[$id]-} ]] && mode=notify
      fi
      (cd "$copy" && "$run_guarded" "$target" "$mode" ./build/client "${arguments[@]}") >>"$terminal" 2>&1 || true
    else
      (cd "$copy" && bash -c "$command") >>"$terminal" 2>&1 || true
    fi
    local i
    for i in "${!expected[@]}"; do
      for example in "${!real[@]}"; do expected[i]=${expected[i]//$example/${real[$example]}}; done
    done
    await_lines "$terminal" $((seen + ${#expected[@]})) "$shown"
    local printed
    printed=$(tail -n +$((seen + 1)) "$terminal" | head -n ${#expected[@]})
    [[ $printed == "$(printf '%s\n' "${expected[@]}" | head -n ${#expected[@]})" ]] ||
      fail "$shown: printed [$printed], not [${expected[*]}]"
    seen=$((seen + ${#expected[@]}))
  }
  mapfile -t lines <"$1"
  for line in "${lines[@]}" '$ '; do
    if [[ $line == '$ '* ]]; then
      [[ -n $command ]] && step
      command=${line#'$ '}
      expected=()
    else
      expected+=("$line")
    fi
  done
  [[ $(wc -l <"$terminal") == "$seen" ]] || fail "the session printed more than the README shows: $(cat "$terminal")"
}

# Sorts the blocks into the ways they are run.
starts=() builds_without_tests=() builds=() installs=() packages=() quick_benchmarks=() sessions=() scripts=() installs_of_packages=()
for block in "$scratch"/blocks/*; do
  text=$(without_sudo "$block")
  case $text in
    *'apt-get install'*) installs_of_packages+=("$block") ;;
    *'cmake --workflow --preset default'* | *'cmake --build --preset benchmark'*)
      grep -qF "$text" "$source_dir/.ci/run" || fail "CI does not run $(cat "$block")" ;;
    *'cmake --preset programs && cmake --build --preset programs') builds_without_tests+=("$block") ;;
    *'cmake --install'* | *'--target uninstall'*) installs+=("$block") ;;
    *cpack*) packages+=("$block") ;;
    *'bench --quick'*) quick_benchmarks+=("$block") ;;
    *'&& ./build/server') starts+=("$block") ;;
    *'cmake --preset default && cmake --build --preset default'*) builds+=("$block") ;;
    *) if [[ $block == *.console ]]; then sessions+=("$block"); else scripts+=("$block"); fi ;;
  esac
done

# The users' packages are the README's: those that CONTRIBUTING.md names are
# the contributors', which CI checks (.ci/run's packages_installed).
for block in "${installs_of_packages[@]}"; do
  if [[ $block == */CONTRIBUTING-* ]]; then
    grep -q '^  packages_installed CONTRIBUTING.md$' "$source_dir/.ci/run" ||
      fail "CI does not check the packages of CONTRIBUTING.md's $(cat "$block")"
    continue
  fi
  # The block as printed, the clone of the source with it, is CI's to run
  # on a fresh machine.
  grep -qF "readme_block 'apt-get install'" "$source_dir/.ci/fresh_machine.sh" ||
    fail "CI does not run $(cat "$block")"
  for package in $(without_sudo "$block" | sed -nE 's/.*apt-get install( -y)? //p'); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      fail "README.md has users install $package, which is not installed here"
  done
done

# The start command as printed, in the background: the server it starts,
# the shell's child (or the shell itself, should it exec the last command),
# says its id last, after the build's output.
((${#starts[@]} == 1)) || fail "not one command that builds and starts the server, but ${#starts[@]}"
(cd "$copy" && exec bash -e "${starts[0]}") >"$scratch/start.log" 2>&1 &
starter=$!
server=""
for _ in $(seq 6000); do # 300 s for the build at the most
  for id in "$starter" $(cat "/proc/$starter/task/$starter/children" 2>/dev/null); do
    { read -r name <"/proc/$id/comm"; } 2>/dev/null || continue
    [[ $name == server && $(tail -n 1 "$scratch/start.log") == "$id" ]] && server=$id
  done
  [[ -n $server ]] && break
  [[ -n $(jobs -rp) ]] || break # the start command has ended
  sleep 0.05
done
[[ -n $server ]] || { cat "$scratch/start.log" >&2; fail "$(cat "${starts[0]}"): no server said its id"; }
kill "$server"
wait "$starter" || :
[[ -x $copy/build/server && -x $copy/build/client ]] || fail "the start command built no programs in build/"
linked=$(sed -n 's/.*Linking [A-Z]* executable //p' "$scratch/start.log" | sort | paste -sd ' ')
[[ $linked == 'client server' ]] || fail "the start command built [$linked], not the programs alone"

(cd "$copy" && cmake --preset default -DBUILD_TESTING=OFF) >"$scratch/build.log" 2>&1 || {
  cat "$scratch/build.log" >&2
  fail "the build without the tests could not be configured"
}
for block in "${builds_without_tests[@]}" "${builds[@]}"; do
  (cd "$copy" && bash -e <(without_sudo "$block")) >"$scratch/build.log" 2>&1 || {
    cat "$scratch/build.log" >&2
    fail "$(cat "$block"): failed"
  }
done
if ((${#builds_without_tests[@]})); then
  [[ -x $copy/build-programs/server && -x $copy/build-programs/client ]] ||
    fail "the programs-only build built no programs in build-programs/"
  [[ ! -e $copy/build-programs/tests/signal_notify_tests ]] || fail "the programs-only build built the tests"
fi

for block in "${sessions[@]}"; do replay "$block"; done

# Each script as printed, 100 times, pinned to one processor of those that
# the test may use, where a server ended at once is ended before its
# handler has run whenever it can be: every notification's line must be in
# what the server wrote all the same. A run is a PID namespace of its own,
# which ends with it, so that a server that a failed run left is gone.
processors=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
processor=${processors%%[-,]*}
runs=100
for block in "${scripts[@]}"; do
  for run in $(seq "$runs"); do
    rm -f "$copy/server.log"
    status=0
    (cd "$copy" && exec "${pid_namespace[@]}" taskset -c "$processor" timeout 20 bash -e "$block") \
      >"$scratch/script.log" 2>&1 || status=$?
    output=$(<"$scratch/script.log")
    what="run $run of $runs, on processor $processor, of $(cat "$block")"
    ((status == 0)) || fail "$what: failed (status $status): $output"
    if grep -q coproc "$block"; then
      [[ $output == $'notification 1: 10\nnotification 2: 10\nnotification 3: 10' ]] || fail "$what: printed $output"
    elif grep -q -- '--check' "$block"; then
      [[ $output =~ ^[0-9]+:\ catches\ SIGUSR1$ ]] || fail "$what: printed $output"
      # The id line alone, or nothing where the kill ended the server after
      # its handler was set but before it wrote the line.
      (($(wc -l <"$copy/server.log") <= 1)) || fail "$what: the server was notified"
    elif grep -q -- '--wait=' "$block"; then
      [[ $(sed -n 2p "$copy/server.log") == 10 ]] || fail "$what: the notification's line is not in server.log"
    fi
  done
done

for block in "${quick_benchmarks[@]}"; do
  # Its targets are the machine's to meet: it ends with status 0, met or not.
  (cd "$copy" && bash -e "$block") >"$scratch/bench.log" 2>&1 ||
    { cat "$scratch/bench.log" >&2; fail "the quick benchmark failed"; }
  grep -q '^### Notification cost: spawn to exit, 400 runs each$' "$scratch/bench.log" &&
    grep -q '^### Targets' "$scratch/bench.log" || { cat "$scratch/bench.log" >&2; fail "the quick benchmark did not run"; }
done

if ((EUID != 0)); then
  echo "readme_test: the installs need root, for a mount namespace: not tested" >&2
  exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "readme_test: the installs need a mount namespace, which cannot be made here (a plain chroot?): not tested" >&2
  exit 77
fi
for block in "${installs[@]}"; do without_sudo "$block"; done >"$scratch/installs.sh"
# shellcheck disable=SC2016 # expanded by that shell
unshare --mount --propagation private bash -e -c '
  mount -t tmpfs none /usr/local
  mount -t tmpfs none /opt
  cd "$1"
  source "$2"
  [[ -z $(find /opt -mindepth 1) ]] || { echo "left under /opt after the uninstall:"; find /opt; exit 1; }
  [[ -x /usr/local/bin/client && -f /usr/local/share/man/man1/client.1.gz ]] || { echo "nothing installed in /usr/local"; exit 1; }
' bash "$copy" "$scratch/installs.sh" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2
  fail "the install commands failed"
}
# The package is made from the build that the install's commands made.
for block in "${packages[@]}"; do
  # apt would install onto this machine: it is asked only for the file.
  # shellcheck disable=SC2016 # expanded by that shell
  (cd "$copy" && bash -e -c 'apt() { [[ $1 == install && -f $2 ]] || { echo "no such package file: $2"; exit 1; }; }
    source "$1"' bash <(without_sudo "$block")) >"$scratch/package.log" 2>&1 || {
    cat "$scratch/package.log" >&2
    fail "$(cat "$block"): failed"
  }
done
echo "readme_test: the commands of README.md and CONTRIBUTING.md run as shown"
