#!/usr/bin/env bash
# Soak run (not part of the test command): builds Release into build/ and runs
# tests/e2e/soak.mjs, mixed flows for the given minutes (default 10) against
# one service. Fails on any failed request, lost notification, error log line,
# RSS growth of 10 % or more after the warm-up, or a leaked descriptor.
# MNO_BINARY=<path> skips the build and soaks that binary instead.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
scripts/deps.sh test
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
if [[ -z "${MNO_BINARY:-}" ]]; then
  scripts/build.sh
  MNO_BINARY=$PWD/build/src/tarnwell-test-mno
fi
scripts/gen-cert.sh
cd tests/e2e
MNO_BINARY=$MNO_BINARY MNO_REPO=$PWD/../.. node soak.mjs "$minutes"
