#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test through CTest: first
# the Release build, then the same suites and the fuzz corpora again in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), where any
# sanitizer report fails its test. MNO_TEST_SANITIZERS=0 skips the second stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
# The sample client runs as an end-to-end suite with its own pinned packages.
(cd examples/client && npm ci --no-audit --no-fund --loglevel=error)
scripts/build.sh -DMNO_BUILD_TESTS=ON
scripts/gen-cert.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"

if [[ "${MNO_TEST_SANITIZERS:-1}" != "0" ]]; then
  started=$SECONDS
  # -O1 keeps the sanitized build and its run short; asserts stay on.
  BUILD_DIR=build-asan BUILD_TYPE=RelWithDebInfo scripts/build.sh -DMNO_BUILD_TESTS=ON -DMNO_SANITIZE=ON -DMNO_HEADER_CHECK=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g"
  echo "sanitized build: $((SECONDS - started)) s"
  started=$SECONDS
  # The first report ends the process with a non-zero status; leaks at exit count as failures.
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)" "$@"
  echo "sanitized tests: $((SECONDS - started)) s"
fi
