#!/bin/sh
# Runs a test in a network of its own: loopback only, with a resolver file
# that names 127.0.0.1, where the test answers and records every query.
# Without the rights to do so the test runs as it is and skips.
if unshare --net --mount true 2>/dev/null; then
  exec unshare --net --mount sh -c '
    set -e
    ip link set lo up
    resolv=$(mktemp)
    echo "nameserver 127.0.0.1" > "$resolv"
    mount --bind "$resolv" /etc/resolv.conf
    VELK_ISOLATED=1 exec "$@"' isolated "$@"
fi
exec "$@"
