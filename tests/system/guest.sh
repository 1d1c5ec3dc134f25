# The script of a test machine that CI boots under emulation, run by its
# init. Its settings are the lines of /guest.conf, which the host wrote:
# the time scale, the test program, and GoogleTest's filter.
# Shows what /proc tells of a thread asleep in each way that the client
# judges, then runs the tests that the filter names. Exits with the tests'
# status, which init passes to the host.
set -u
export PATH=/bin:/usr/bin HOME=/tmp
/bin/busybox --install -s /bin 2>/dev/null
{ read -r time_scale && read -r tests && read -r filter; } </guest.conf || exit 1
# The tests' deadlines and processor-time bounds grow by this factor.
export SIGNAL_NOTIFY_TIME_SCALE=$time_scale
build=${tests%/tests/*}
cd /tmp || exit 1
# The kernel bounds the threads by the memory it has: in malta's 256 MiB,
# to fewer than the 2,001 that the tests' targets start, whose stacks fit
# all the same.
echo 32768 >/proc/sys/kernel/threads-max
echo "guest: $(uname -srm), $(grep -c ^processor /proc/cpuinfo) processor(s), threads-max $(cat /proc/sys/kernel/threads-max)"

# What /proc shows of a target's threads once it has announced itself.
show_threads() {
  program=$1 mode=$2
  name="${program##*/} $mode" announced="${program##*/}.$mode.out"
  "$program" "$mode" >"$announced" 2>/dev/null &
  target=$!
  tries=0
  until [ -s "$announced" ] || ! kill -0 "$target" 2>/dev/null || [ "$tries" -ge 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  if [ ! -s "$announced" ]; then
    echo "guest: $name: does not run here"
  else
    for task in /proc/$target/task/*; do
      echo "guest: $name: thread ${task##*/}: $(grep -E '^(State|SigBlk):' "$task/status" | tr '\t\n' '  ')"
      echo "guest: $name: thread ${task##*/}: syscall: $(cat "$task/syscall")"
      echo "guest: $name: thread ${task##*/}: wchan: $(cat "$task/wchan")"
    done
    # What the client finds there, under the guard: --check sends nothing.
    echo "guest: $name: client --check: $("$build/tests/run_guarded" "$target" probe "$build/client" --check \
      "$target" 2>&1)"
  fi
  kill -KILL "$target" 2>/dev/null  # it may block every other signal
  wait "$target" 2>/dev/null
}
for program in "$build/tests/test_target" "$build/tests/test_target_other_abi"; do
  [ -e "$program" ] || continue
  for mode in sigwait ppoll_masked_signalfd epoll_pwait_masked_signalfd pselect_masked_signalfd; do
    show_threads "$program" "$mode"
  done
done

"$tests" --gtest_filter="$filter" --gtest_color=no
