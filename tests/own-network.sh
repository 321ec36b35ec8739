#!/bin/sh
# Runs a command with a loopback of its own where it can (as root, with unshare and ip at hand).
# The page's fixed port 47123 lies in the range Linux takes outgoing ports from, so a connection
# of any other program running meanwhile (a browser under test, say), or a Keldrin that really
# protects this machine, can hold it for a while and turn a test's start into a wait for the port.
# Elsewhere the command runs as it is, with the machine's own loopback.
#
# With --own-processes first, the command also gets processes of its own (a PID namespace with its
# own /proc): a `keldrin run` under test then closes only what the tests started, never another
# test's browser or stand-in beside it, and whatever the tests leave running ends with them.
own_processes=
if [ "${1-}" = --own-processes ]; then
  own_processes='-p -f --mount-proc'
  shift
fi
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null 2>&1 && unshare -n $own_processes true 2>/dev/null; then
  exec unshare -n $own_processes sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
