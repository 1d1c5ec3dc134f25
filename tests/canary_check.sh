#!/usr/bin/env bash
# Checks the suite itself: its tests, the script tests among them, the
# package test and the quick benchmark run beside canaries
# (tests/canaries.cpp), processes that take the ids of the check's own PID
# namespace as the suite gives them up, and write down every signal that
# reaches them. The suite signals only its own children not yet reaped,
# groups whose leaders it has not reaped, or through a pidfd that it holds:
# no canary may be signalled. Nothing outside the namespace can be reached.
# Needs root, to place the canaries.
#   tests/canary_check.sh BUILD_FOLDER [MOST_CANARIES]
# BUILD_FOLDER: a build of the tests and the benchmark, as the default
# preset's. At most MOST_CANARIES (default 10000) live at once; past that,
# the oldest leave their ids.
set -euo pipefail
source "$(dirname "$0")/own_pid_namespace.sh" "$0" "$@"
usage='usage: tests/canary_check.sh BUILD_FOLDER [MOST_CANARIES]'
build=$(cd "${1:?$usage}" && pwd)
most=${2:-10000}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "canary_check: $*" >&2; exit 1; }
if ((EUID != 0)); then
  echo "canary_check: the canaries need root, to take the ids given up: not run" >&2
  exit 77
fi
for program in tests/canaries bench/bench; do
  [[ -x $build/$program ]] || fail "$build/$program: not built"
done
scratch=$(mktemp -d)
trap 'end_own_processes; rm -rf "$scratch"' EXIT
signalled=$scratch/signalled
: >"$signalled"

# The canaries run until their standard input ends.
exec {canaries_input}> >(exec "$build/tests/canaries" "$signalled" "$most" >"$scratch/canaries.out")
canaries=$!
# The canaries' times count from about here.
started=$SECONDS
said() { echo "canary_check: $((SECONDS - started)) s: $*"; }

status=0
said "the suite's tests, with ctest"
ctest --test-dir "$build" --output-on-failure -j"$(($(nproc) < 4 ? $(nproc) : 4))" || status=$?
said "tests/package_test.sh"
bash "$source_dir/tests/package_test.sh" "$build" || status=$?
said "the quick benchmark"
"$build/bench/bench" --quick >"$scratch/bench.log" 2>&1 || :  # its verdict is the machine's
grep -q '^### Targets' "$scratch/bench.log" || { cat "$scratch/bench.log" >&2; status=1; }
said "done"

exec {canaries_input}>&-
wait "$canaries" || fail "the canaries failed"
cat "$scratch/canaries.out"
grep -q '^canaries: [1-9][0-9]* ids taken' "$scratch/canaries.out" || fail "no canary took an id: nothing was checked"
if [[ -s $signalled ]]; then
  echo "canary_check: canaries signalled (seconds from the start):" >&2
  cat "$signalled" >&2
  fail "$(wc -l <"$signalled") signals reached canaries"
fi
((status == 0)) || fail "the suite failed beside the canaries"
echo "canary_check: 0 canaries signalled"
