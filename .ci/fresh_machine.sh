#!/usr/bin/env bash
# A fresh Debian 12 of the least packages (debootstrap's minbase), as a new
# user of the project has one, runs the README's commands as printed (sudo
# aside): its install line, which gets the source too, its start command and
# its test command, as root and then as a user made there. Then the suite
# runs again in a plain chroot of that machine, as a distribution's build
# tools run one, where no test can make a mount namespace of its own.
#   .ci/fresh_machine.sh make MACHINE SOURCE   the machine's root and the source to clone
#   .ci/fresh_machine.sh install|root|user|chroot MACHINE SOURCE
# The machine runs as a container, its root the tree by pivot_root, in
# mount, PID, UTS and IPC namespaces of its own; it shares the network, and
# apt's sources, with this machine. The tree that debootstrap makes is kept
# in the cache below while it holds; each run works in a copy of it.
set -euo pipefail
usage='usage: .ci/fresh_machine.sh make|install|root|user|chroot MACHINE SOURCE'
step=${1:?$usage}
machine=${2:?$usage}
source_dir=$(cd "${3:?$usage}" && pwd -P)  # as git names it
root=$machine/root
fail() { echo "fresh_machine: $*" >&2; exit 1; }
say() { echo "fresh_machine: $*"; }

# Named by what makes it: the suite, the variant, the architecture and the
# version of debootstrap.
suite=bookworm variant=minbase
cache=/var/cache/signal-notify/debootstrap-$(dpkg-query -W -f='${Version}' debootstrap)-$suite-$variant-$(dpkg --print-architecture)

# The README's fenced blocks of shell commands, as the user types them:
# sudo aside, as root.
without_sudo() { sed -E 's/(^|&& |\(|; )sudo /\1/g'; }
readme_block() {  # the first sh block of README.md that holds the text
  awk -v text="$1" '
    !inside && /^```sh$/ { inside = 1; block = ""; next }
    inside && /^```$/ { inside = 0; if (index(block, text)) { printf "%s", block; exit } next }
    inside { block = block $0 "\n" }
  ' "$source_dir/README.md" | without_sudo
}

# Runs a script of bash in the machine, its $0 the next argument, as root,
# with the environment of a fresh login and no standard input: the
# machine's first process, which ends every other process of the machine
# as it ends.
in_machine() {
  # shellcheck disable=SC2016 # expanded by that shell
  unshare --mount --pid --uts --ipc --fork --kill-child bash -euo pipefail -c '
    root=$1
    shift
    hostname fresh-machine
    mount --bind "$root" "$root"  # a mount of its own, for pivot_root
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t sysfs -o ro sysfs "$root/sys"
    cd "$root"
    mkdir -p .host
    pivot_root . .host
    umount -l /.host
    rmdir /.host
    cd /
    exec env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -euo pipefail \
      -c "$@"' bash "$root" "$@" </dev/null
}

case $step in
  make)
    # The tree, made once: a tree is kept only once debootstrap has made it
    # whole, and one that no longer runs its shell is made again, in place
    # of every other that the cache holds. Another run waits meanwhile.
    mkdir -p "${cache%/*}"
    exec 9>"${cache%/*}/lock"
    flock 9
    if ! [[ -f $cache/.made ]] || ! chroot "$cache" /bin/true 2>/dev/null; then
      say "making a fresh Debian $suite ($variant) in $cache"
      rm -rf "${cache%/*}"/debootstrap-*
      # From the mirror that apt uses here, where it lists the suite.
      # shellcheck disable=SC2016 # apt's own fields
      mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
        sed -n "s| $suite\$||p" | head -n 1)
      debootstrap --variant="$variant" "$suite" "$cache.new" ${mirror:+"$mirror"} >"$machine.debootstrap.log" 2>&1 ||
        { cat "$machine.debootstrap.log"; fail "debootstrap failed"; }
      rm -rf "$cache.new/var/cache/apt/archives/"*.deb
      touch "$cache.new/.made"
      mv "$cache.new" "$cache"
    fi
    rm -rf "$root"
    mkdir -p "$machine"
    cp -a "$cache" "$root"
    exec 9>&-
    rm "$root/.made"
    # apt's sources as this machine has them, and its name server.
    rm -f "$root/etc/apt/sources.list"
    [[ ! -f /etc/apt/sources.list ]] || cp /etc/apt/sources.list "$root/etc/apt/"
    find /etc/apt/sources.list.d -maxdepth 1 -type f \( -name '*.list' -o -name '*.sources' \) \
      -exec cp {} "$root/etc/apt/sources.list.d/" \;
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    # The source, as a git clone takes it; without .git, as a copy.
    mkdir -p "$root/srv/ci"
    if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 &&
      [[ $(git -C "$source_dir" rev-parse --show-toplevel) == "$source_dir" ]]; then
      git -C "$source_dir" bundle create "$root/srv/ci/signal-notify.bundle" HEAD 2>/dev/null
      get_source='git clone /srv/ci/signal-notify.bundle'
    else
      mkdir "$root/srv/ci/signal-notify"
      tar -C "$source_dir" --exclude='./build*' -cf - . | tar -C "$root/srv/ci/signal-notify" -xf -
      get_source='cp -R /srv/ci/signal-notify'
    fi
    cp "$source_dir/.ci/skips.sh" "$root/srv/ci/"
    chmod -R a+rX "$root/srv/ci"
    # The README's blocks, as the machine runs them; the clone is of this
    # tree, where the README names the project's repository.
    install=$(readme_block 'apt-get install')
    [[ $install == *'git clone REPOSITORY '* ]] || fail "the README's install block gets no source with git clone: $install"
    printf '%s' "${install//git clone REPOSITORY/$get_source}" >"$root/srv/ci/install.sh"
    grep -m1 -E '&& \./build/server$' "$source_dir/README.md" | without_sudo >"$root/srv/ci/start.sh"
    [[ -s $root/srv/ci/start.sh ]] || fail "the README has no start command"
    readme_block 'cmake --workflow --preset default' >"$root/srv/ci/test.sh"
    [[ $(cat "$root/srv/ci/test.sh") == 'cmake --workflow --preset default' ]] ||
      fail "the README's test command is not cmake --workflow --preset default: $(cat "$root/srv/ci/test.sh")"
    ;;

  install)
    # shellcheck disable=SC2016 # expanded in the machine
    in_machine '
      cd /root
      export DEBIAN_FRONTEND=noninteractive
      echo "# the README install block, as printed:"; cat /srv/ci/install.sh
      bash -euo pipefail -c "$(cat /srv/ci/install.sh); pwd >/srv/ci/source-folder"
      cd "$(cat /srv/ci/source-folder)"
      [[ -f README.md ]] || { echo "the install block left no source in $PWD"; exit 1; }
      # The start command, until the server says its id; then its process
      # group, whose leader is not reaped yet, is ended.
      setsid bash -c "$(cat /srv/ci/start.sh)" >/srv/ci/start.log 2>&1 &
      leader=$!
      started=$SECONDS server=""
      for _ in $(seq 12000); do  # 600 s for the build at the most
        for id in "$leader" $(cat "/proc/$leader/task/$leader/children" 2>/dev/null); do
          { read -r name <"/proc/$id/comm"; } 2>/dev/null || continue
          [[ $name == server && $(tail -n 1 /srv/ci/start.log) == "$id" ]] && server=$id
        done
        [[ -n $server ]] && break
        kill -0 "$leader" 2>/dev/null || break
        sleep 0.05
      done
      [[ -n $server ]] || { cat /srv/ci/start.log; echo "the start command: no server said its id"; exit 1; }
      echo "fresh_machine: the start command: the server said its id, $server, after $((SECONDS - started)) s"
      kill -TERM -- "-$leader"
      wait "$leader" || :
      # A user of the machine, with a clone of the source of its own. Both
      # builds are made here, beside the other jobs builds, so that the test
      # command, which builds first, has only its tests to run.
      useradd --create-home --shell /bin/bash user
      clone=$(grep -E "^(git clone|cp -R) " /srv/ci/install.sh)
      runuser -u user -- bash -euo pipefail -c "cd && ${clone%%&&*}"
      build="cmake --preset default >/dev/null && cmake --build --preset default >/dev/null"
      bash -euo pipefail -c "$build"
      runuser -u user -- env HOME=/home/user bash -euo pipefail -c "cd ~/$(basename "$PWD") && $build"'
    ;;

  root | user)
    # The test command in the clone, as root; then as the user, in the
    # user's own clone. No test fails, and every test skipped says why in
    # what it printed: the log of the run holds each test's output.
    # shellcheck disable=SC2016 # expanded in the machine
    in_machine '
      as=() folder=$(cat /srv/ci/source-folder)
      if [[ $0 == user ]]; then
        folder=/home/user/$(basename "$folder")
        as=(runuser -u user -- env HOME=/home/user)
      fi
      cd "$folder"
      status=0
      "${as[@]}" bash -euo pipefail /srv/ci/test.sh >/srv/ci/test-$0.log 2>&1 || status=$?
      cat /srv/ci/test-$0.log
      ((status == 0)) || { echo "fresh_machine: the test command failed as $0 (status $status)"; exit 1; }
      bash /srv/ci/skips.sh build/Testing/Temporary/LastTest.log /srv/ci/test-$0.log
      echo "fresh_machine: the test command passed as $0: $(grep -E "^[0-9]+% tests passed" /srv/ci/test-$0.log)"' "$step"
    ;;

  chroot)
    # The suite of root's build, in a plain chroot of the machine: its root
    # no mount point, in this machine's PID namespace, with /proc and /dev.
    # shellcheck disable=SC2016 # expanded by that shell
    unshare --mount bash -euo pipefail -c '
      root=$1
      mount -t proc proc "$root/proc"
      mount --rbind /dev "$root/dev"
      exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -euo pipefail -c '\''
          cd "$(cat /srv/ci/source-folder)"
          status=0
          ctest --test-dir build --output-on-failure -j4 >/srv/ci/test-chroot.log 2>&1 || status=$?
          cat /srv/ci/test-chroot.log
          ((status == 0)) || { echo "fresh_machine: the suite failed in a plain chroot (status $status)"; exit 1; }
          bash /srv/ci/skips.sh build/Testing/Temporary/LastTest.log /srv/ci/test-chroot.log
          echo "fresh_machine: the suite passed in a plain chroot: $(grep -E "^[0-9]+% tests passed" /srv/ci/test-chroot.log)"'\''
    ' bash "$root" </dev/null
    ;;
  *) fail "$usage" ;;
esac
