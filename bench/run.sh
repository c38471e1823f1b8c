#!/usr/bin/env bash
# Load benchmarks against anchors measured in the same run (see README.md,
# "Benchmarks"). Installs what is missing (wrk, nginx, Node.js and the build
# packages), builds Release into build-bench/, then runs bench/bench.mjs.
# Settings are environment variables (BENCH_SECONDS, BENCH_ONLY, ...), listed
# at the top of bench/bench.mjs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh run

tools=(wrk curl)
command -v nginx >/dev/null 2>&1 || tools+=(nginx)
command -v node >/dev/null 2>&1 || tools+=(nodejs)
missing=()
for p in "${tools[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if (( ${#missing[@]} > 0 )); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

export BUILD_DIR=${BUILD_DIR:-build-bench}
BUILD_TYPE=Release scripts/build.sh -DMNO_BUILD_TESTS=OFF
scripts/gen-cert.sh

exec node bench/bench.mjs "$BUILD_DIR/src/tarnwell-test-mno"
