#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
scripts/build.sh -DMNO_BUILD_TESTS=ON
scripts/gen-cert.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
