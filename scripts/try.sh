#!/usr/bin/env bash
# A first run in one command: installs what is missing, builds, starts the service set up for the
# sample client of examples/client (the client's URLs on 127.0.0.1, a short notification delay), runs
# the client against it, and keeps the service running so that its console shows the flows just run,
# until Ctrl-C. The exit status is the client's: 0 when it finished every step.
#
# Ports come from the service's own settings (HTTP_INT_PORT, HTTPS_INT_PORT, PROMETHEUS_INT_PORT,
# CONSOLE_INT_PORT) and the client's CLIENT_LISTEN_PORT (3000); every other setting reaches the
# service as usual, e.g. KORVANEL_MODE=megafon ./scripts/try.sh. MNO_BINARY names a binary already
# built, in place of building one.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf 'try: %s\n' "$*"; }

scripts/deps.sh try
if [[ -n "${MNO_BINARY:-}" ]]; then
  binary=$MNO_BINARY
else
  MNO_BUILD_TESTS=OFF scripts/build.sh -DMNO_BUILD_TESTS=OFF
  binary=./build/src/tarnwell-test-mno
fi
scripts/gen-cert.sh
if [[ ! -d examples/client/node_modules/openid-client ]]; then
  (cd examples/client && npm ci --no-audit --no-fund --loglevel=error)
fi

export HTTP_INT_PORT=${HTTP_INT_PORT:-8013}
export HTTPS_INT_PORT=${HTTPS_INT_PORT:-44313}
export PROMETHEUS_INT_PORT=${PROMETHEUS_INT_PORT:-9093}
export CONSOLE_INT_PORT=${CONSOLE_INT_PORT-9094}
client_port=${CLIENT_LISTEN_PORT:-3000}
client=http://127.0.0.1:$client_port
# The service calls the client back at these URLs; the defaults point at a made-up host.
export CLIENT_REDIRECT_URL=$client/callback
export CLIENT_NOTIFICATION_URL=$client/notification
export CLIENT_SMS_OTP_NOTIFICATION_URL=$client/sms-otp-notification
export CLIENT_JWKS_URL_AUTH=$client/jwks
export CLIENT_JWKS_URL_USERINFO=$client/jwks
# Short delays: the notification comes after 3 s, the SMS OTP one (with SMS_OTP) after 1 s.
export SI_NOTIFY_DELAY_SECONDS=${SI_NOTIFY_DELAY_SECONDS:-3}
export SMS_OTP_NOTIFICATION_DELAY_SECONDS=${SMS_OTP_NOTIFICATION_DELAY_SECONDS:-1}

service=http://127.0.0.1:$HTTP_INT_PORT
if [[ -n "$CONSOLE_INT_PORT" && "$CONSOLE_INT_PORT" != "0" ]]; then
  console="http://127.0.0.1:$CONSOLE_INT_PORT/"
else
  console="off (CONSOLE_INT_PORT=$CONSOLE_INT_PORT)"
fi
mkdir -p build/try
log=build/try/service.log

"$binary" >"$log" 2>&1 &
service_pid=$!
client_status=
stop_service() {
  if kill -0 "$service_pid" 2>/dev/null; then
    say "stopping the service"
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" || true
  fi
}
trap stop_service EXIT
trap 'exit "${client_status:-130}"' INT TERM

for ((i = 0; i < 150; i++)); do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    say "the service stopped at start:"
    tail -n 5 "$log" >&2
    say "a port in use? Another instance may be running (stop it), or choose free ports, e.g."
    say "  HTTP_INT_PORT=18013 HTTPS_INT_PORT=18443 PROMETHEUS_INT_PORT=18093 CONSOLE_INT_PORT=18094 CLIENT_LISTEN_PORT=13000 $0"
    exit 1
  fi
  if curl -fs -o /dev/null --max-time 1 "$service/health"; then break; fi
  sleep 0.2
done
if ((i == 150)); then
  say "the service did not answer $service/health within 30 s; its log: $log"
  exit 1
fi

say "service  $service (HTTPS https://127.0.0.1:$HTTPS_INT_PORT, metrics http://127.0.0.1:$PROMETHEUS_INT_PORT)"
say "console  $console  <- open it in a browser: every exchange of the client below"
say "log      $log"
say "client   examples/client, called back at $client"
say "running the sample client"

set +e
(cd examples/client && MNO_ISSUER=$service CLIENT_LISTEN_PORT=$client_port node client.mjs)
client_status=$?
set -e

echo
if ((client_status == 0)); then
  say "the sample client finished every step."
else
  say "the sample client failed: its last line says why, the console shows each exchange."
fi
say "the service keeps running for the console: $console"
say "Ctrl-C stops it."
wait "$service_pid" || true
say "the service stopped by itself; its log: $log"
exit "$client_status"
