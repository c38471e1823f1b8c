#!/bin/sh
# Entry point of the container image: makes the TLS test certificate at first
# start when none is mounted, opens the console to the container's network only
# when it is protected by a token, then runs the service as PID 1 (it stops in
# order on SIGTERM). Arguments, when given, are run instead of the service.
set -eu
cd /srv/mno

if [ ! -s data/cert/server.crt ] || [ ! -s data/cert/server.key ]; then
  if ! scripts/gen-cert.sh; then
    echo "container: no certificate in data/cert and none could be generated there (mount data/cert writable, or mount server.crt and server.key)" >&2
    exit 1
  fi
fi

# Inside a container the console is only reachable through a published port,
# so it binds to every address, but only when CONSOLE_TOKEN protects it; an
# explicit CONSOLE_BIND_ADDRESS always wins.
if [ -n "${CONSOLE_TOKEN:-}" ] && [ -z "${CONSOLE_BIND_ADDRESS+set}" ]; then
  export CONSOLE_BIND_ADDRESS=0.0.0.0
fi

if [ "$#" -gt 0 ]; then
  exec "$@"
fi
exec /usr/local/bin/tarnwell-test-mno
