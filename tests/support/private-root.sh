#!/bin/sh
# The one way the tests start a program over a private root, used by the process tests (RelayProcessTest's
# Start) and by the end-to-end runner (tests/e2e/harness.py):
#   sh private-root.sh [--net] [--pid] [--host NAME] ROOT COMMAND [ARGUMENT...]
# runs COMMAND in ROOT/cwd inside a private mount namespace ("unshare --mount --propagation private") with
# ROOT/opt, ROOT/log and ROOT/tmp over /var/opt, /var/log and /var/tmp, so the program keeps its real paths;
# the mounts end with the namespace.
#   --net   a network of its own, its loopback up: the program listens on its fixed ports whatever else runs
#   --pid   a PID namespace of its own: when COMMAND ends, however it ends, the kernel kills what is left in
#           there (unshare stays COMMAND's parent and passes a SIGKILL it gets on to COMMAND)
#   --host  a host name of its own (the keys of stored secrets derive from it)
# Without --pid every stage execs the next, so COMMAND runs as the process the caller started.
#   sh private-root.sh --check [--net] [--pid]
# ends with status 0 when this machine lets the tests make such namespaces (as root).
set -e
check= net= pid= host= inside=
while :; do
  case "$1" in
  --check) check=1 ;;
  --net) net=1 ;;
  --pid) pid=1 ;;
  --host) host=$2; shift ;;
  --inside) inside=1 ;;
  *) break ;;
  esac
  shift
done

if [ -z "$inside" ]; then
  namespaces="--mount --propagation private"
  [ -z "$net" ] || namespaces="$namespaces --net"
  [ -z "$pid" ] || namespaces="$namespaces --pid --fork --kill-child --mount-proc"
  [ -z "$host" ] || namespaces="$namespaces --uts"
  # shellcheck disable=SC2086 # the words of namespaces are unshare's options
  [ -z "$check" ] || exec unshare $namespaces true
  [ $# -ge 2 ] || { echo "usage: $0 [--net] [--pid] [--host NAME] ROOT COMMAND..." >&2; exit 2; }
  for d in opt log tmp cwd; do
    mkdir -p "$1/$d"
  done
  # shellcheck disable=SC2086
  if [ -n "$host" ]; then
    exec unshare $namespaces sh "$0" --inside ${net:+--net} --host "$host" "$@"
  fi
  # shellcheck disable=SC2086
  exec unshare $namespaces sh "$0" --inside ${net:+--net} "$@"
fi

root=$1
shift
[ -z "$net" ] || ip link set lo up
[ -z "$host" ] || hostname "$host"
mount --bind "$root/opt" /var/opt
mount --bind "$root/log" /var/log
mount --bind "$root/tmp" /var/tmp
cd "$root/cwd"
exec "$@"
