#!/bin/sh
# Runs a command over a private root, started by "unshare --mount --propagation private" (with "--net" for a
# network of its own, "--uts" for a host name of its own): temporary directories go over /var/opt, /var/log
# and /var/tmp, so the relay keeps its real paths; the mounts end with the namespace.
#   R  the directory that holds opt, log, tmp and cwd (the working directory of the command)
#   N  1: bring the loopback interface up (the namespace's network starts down)
#   H  a host name to set, empty: keep the machine's
set -e
[ "${N:-}" != 1 ] || ip link set lo up
[ -z "${H:-}" ] || hostname "$H"
mount --bind "$R/opt" /var/opt
mount --bind "$R/log" /var/log
mount --bind "$R/tmp" /var/tmp
cd "$R/cwd"
exec "$@"
