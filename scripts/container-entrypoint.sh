#!/bin/sh
# Entry point of the container image: makes the TLS test certificate at first
# start when none is mounted, makes the service's signing key pair and the
# enc-MSISDN key pair at first start unless they are given, opens the console
# to the container's network only when it is protected by a token, then runs
# the service as PID 1 (it stops in order on SIGTERM). Arguments, when given,
# are run instead of the service. MNO_HOME (default /srv/mno) is where it runs.
set -eu
cd "${MNO_HOME:-/srv/mno}"

# The key pairs in data/defaults.env are public (they are in the repository):
# a service reachable by others must not sign with them, or anyone could forge
# its ID tokens. So each container makes its own pairs at first start into its
# keys volume (MNO_KEYS_DIR, default keys/) and reuses them on later starts. A
# pair given in the environment is used as it is; MNO_GENERATE_KEYS=false keeps
# whatever data/defaults.env holds (a mounted one, or the public test keys).
keys_dir=${MNO_KEYS_DIR:-keys}

# make_pair NAME: keys_dir/NAME.key (PKCS#8, mode 600) and NAME.pub (SPKI), once.
make_pair() {
  if [ -s "$keys_dir/$1.key" ] && [ -s "$keys_dir/$1.pub" ]; then
    return 0
  fi
  if ! mkdir -p "$keys_dir" 2>/dev/null || ! (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
      -out "$keys_dir/$1.key.new" 2>/dev/null) \
      || ! openssl pkey -in "$keys_dir/$1.key.new" -pubout -out "$keys_dir/$1.pub" 2>/dev/null; then
    echo "container: cannot make the $1 key pair in $keys_dir (mount a writable volume there, or give the keys in the environment)" >&2
    exit 1
  fi
  mv "$keys_dir/$1.key.new" "$keys_dir/$1.key"
  echo "container: made the $1 key pair in $keys_dir" >&2
}

if [ "${MNO_GENERATE_KEYS:-true}" != "false" ]; then
  if [ -z "${PRIVATE_KEY:-}" ] && [ -z "${PUBLIC_KEY:-}" ]; then
    make_pair signing
    PRIVATE_KEY=$(cat "$keys_dir/signing.key")
    PUBLIC_KEY=$(cat "$keys_dir/signing.pub")
    export PRIVATE_KEY PUBLIC_KEY
  fi
  if [ -z "${CLIENT_ENC_MSISDN_PRIVATE_KEY:-}" ] && [ -z "${CLIENT_ENC_MSISDN_PUBLIC_KEY:-}" ]; then
    make_pair enc-msisdn
    CLIENT_ENC_MSISDN_PRIVATE_KEY=$(cat "$keys_dir/enc-msisdn.key")
    CLIENT_ENC_MSISDN_PUBLIC_KEY=$(cat "$keys_dir/enc-msisdn.pub")
    export CLIENT_ENC_MSISDN_PRIVATE_KEY CLIENT_ENC_MSISDN_PUBLIC_KEY
  fi
fi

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
