# The script of a test machine that CI boots under emulation, run by its
# init with the arguments from the kernel's command line:
#   guest.sh TIME_SCALE TESTS FILTER
# Shows what /proc tells of a thread asleep in each way that the client
# judges, then runs the tests that FILTER names. Exits with the tests'
# status, which init passes to the host.
set -u
export PATH=/bin:/usr/bin HOME=/tmp
/bin/busybox --install -s /bin 2>/dev/null
# The tests' deadlines and processor-time bounds grow by this factor.
export SIGNAL_NOTIFY_TIME_SCALE=$1
tests=$2 filter=$3
build=${tests%/tests/*}
cd /tmp || exit 1
echo "guest: $(uname -srm), $(grep -c ^processor /proc/cpuinfo) processor(s)"

# What /proc shows of a target's threads once it has announced itself.
show_threads() {
  mode=$1
  "$build/tests/test_target" "$mode" >"$mode.out" &
  target=$!
  tries=0
  until [ -s "$mode.out" ] || [ "$tries" -ge 100 ]; do sleep 0.1; tries=$((tries + 1)); done
  for task in /proc/$target/task/*; do
    echo "guest: $mode: thread ${task##*/}: $(grep -E '^(State|SigBlk):' "$task/status" | tr '\t\n' '  ')"
    echo "guest: $mode: thread ${task##*/}: syscall: $(cat "$task/syscall")"
    echo "guest: $mode: thread ${task##*/}: wchan: $(cat "$task/wchan")"
  done
  kill -KILL "$target"  # it may block every other signal
  wait "$target" 2>/dev/null
}
for mode in sigwait ppoll_masked_signalfd epoll_pwait_masked_signalfd pselect_masked_signalfd; do
  show_threads "$mode"
done

"$tests" --gtest_filter="$filter" --gtest_color=no
