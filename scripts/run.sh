#!/usr/bin/env bash
# Installs what is missing, builds Release, makes the test certificate and
# starts the service in the foreground from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
MNO_BUILD_TESTS=OFF scripts/build.sh -DMNO_BUILD_TESTS=OFF
scripts/gen-cert.sh
exec ./build/src/tarnwell-test-mno
