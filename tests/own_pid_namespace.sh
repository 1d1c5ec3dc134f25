# Sourced by a script of the suite or CI before it starts anything: runs the
# script again as the first process of a PID namespace of its own, with a
# /proc of that namespace.
#   source .../tests/own_pid_namespace.sh SCRIPT [ARGUMENT...]
# bash reaps a script's jobs by itself, so that an id the script keeps may
# pass to another process before the script signals it; in here the only
# processes that an id can name are the script's own, and whatever the
# script leaves running ends with the namespace, when the script ends or
# when the unshare process that waits for it dies.
#
# As root; as another user, in a user namespace of its own, as the same
# user, where the kernel lets one be made; where none can be, the script
# does not run, and exits 77 (skipped).
#
# Sets pid_namespace: the words that run a command as the first process of
# a PID namespace of its own, nested in this one; and end_own_processes,
# for an EXIT trap that removes what the other processes of the namespace
# might still write to: it ends them first.

pid_namespace=(unshare --pid --fork --kill-child --mount-proc)
((EUID == 0)) || pid_namespace=(unshare --map-current-user "${pid_namespace[@]:1}")
if [[ ${SIGNAL_NOTIFY_PID_NAMESPACE-} != "$1" ]] || (($$ != 1)); then
  if ! "${pid_namespace[@]}" true 2>/dev/null; then
    echo "${1##*/}: no PID namespace of its own can be made here, as this user: not run" >&2
    exit 77
  fi
  SIGNAL_NOTIFY_PID_NAMESPACE=$1 exec "${pid_namespace[@]}" bash "$@"
fi
unset SIGNAL_NOTIFY_PID_NAMESPACE
# The first process of a namespace takes only the signals that it handles:
# these end the script as they would elsewhere.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# kill -1 from the first process of a namespace reaches every other process
# in it, and none outside.
end_own_processes() {
  disown -a  # no word from bash of the jobs that end so
  kill -KILL -1 2>/dev/null || :
}
