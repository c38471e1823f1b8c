#!/usr/bin/env bash
# Load benchmarks against anchors measured in the same rounds (see
# docs/benchmarks.md). Installs what is missing (wrk, nginx, Node.js, the allocators,
# the peer provider and the build packages), builds Release into build-bench/,
# then runs bench/bench.mjs.
#
#   bench/run.sh                         N rounds (BENCH_ROUNDS, 3) of every figure
#   bench/run.sh --compare REV           this tree (B) against REV (A), interleaved
#   bench/run.sh --variant K=V[,K=V]     the same binary with and without these settings
#   bench/run.sh --only get,token        only some steps (same as BENCH_ONLY)
#   bench/run.sh --rounds 5 --seconds 4  (same as BENCH_ROUNDS, BENCH_SECONDS)
#
# Every other setting is an environment variable listed at the top of bench/bench.mjs.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while (( $# > 0 )); do
  case "$1" in
    --compare) [[ $# -ge 2 ]] || usage; export BENCH_COMPARE=$2; shift 2 ;;
    --variant) [[ $# -ge 2 ]] || usage; export BENCH_VARIANT=$2; shift 2 ;;
    --base) [[ $# -ge 2 ]] || usage; export BENCH_BASE_ENV=$2; shift 2 ;;
    --only) [[ $# -ge 2 ]] || usage; export BENCH_ONLY=$2; shift 2 ;;
    --rounds) [[ $# -ge 2 ]] || usage; export BENCH_ROUNDS=$2; shift 2 ;;
    --seconds) [[ $# -ge 2 ]] || usage; export BENCH_SECONDS=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
if [[ -n "${BENCH_COMPARE:-}" && -n "${BENCH_VARIANT:-}" ]]; then
  echo "--compare and --variant exclude each other" >&2
  exit 2
fi

scripts/deps.sh run

# wrk, nginx and curl drive and anchor the figures; the two allocators are
# compared with glibc's through LD_PRELOAD; npm installs the peer provider.
tools=(wrk curl libmimalloc2.0 libjemalloc2)
command -v nginx >/dev/null 2>&1 || tools+=(nginx)
command -v node >/dev/null 2>&1 || tools+=(nodejs)
command -v npm >/dev/null 2>&1 || tools+=(npm)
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

# The peer: oidc-provider at the version pinned in bench/peer/package-lock.json.
if [[ ! -f bench/peer/node_modules/.package-lock.json ||
      bench/peer/package-lock.json -nt bench/peer/node_modules/.package-lock.json ]]; then
  npm ci --prefix bench/peer --no-audit --no-fund --loglevel=error
fi

# Settle on one commit per side before building, so the table names what ran.
export BENCH_JOBS=${JOBS:-2}
export BUILD_DIR=${BUILD_DIR:-build-bench}
BUILD_TYPE=Release JOBS=$BENCH_JOBS scripts/build.sh -DMNO_BUILD_TESTS=OFF
scripts/gen-cert.sh
export BENCH_BINARY_B="$PWD/$BUILD_DIR/src/tarnwell-test-mno"
export BENCH_DATA_B="$PWD/data"
export BENCH_LABEL_B="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src CMakeLists.txt cmake || echo '+changes')"

if [[ -n "${BENCH_COMPARE:-}" ]]; then
  # The reference revision as a plain tree (git archive) with its own build
  # directory; ccache makes the rebuild of unchanged sources quick.
  rev=$(git rev-parse --verify --quiet "${BENCH_COMPARE}^{commit}") || { echo "no such revision: $BENCH_COMPARE" >&2; exit 2; }
  ref="$PWD/build-bench-ref/$(git rev-parse --short=12 "$rev")"
  if [[ ! -f "$ref/src/.complete" ]]; then
    rm -rf "$ref/src"
    mkdir -p "$ref/src"
    git archive "$rev" | tar -x -C "$ref/src"
    touch "$ref/src/.complete"
  fi
  mkdir -p "$ref/src/data/cert"
  cp data/cert/server.crt data/cert/server.key "$ref/src/data/cert/"
  (cd "$ref/src" && BUILD_DIR="$ref/build" BUILD_TYPE=Release JOBS=$BENCH_JOBS scripts/build.sh -DMNO_BUILD_TESTS=OFF)
  export BENCH_BINARY_A="$ref/build/src/tarnwell-test-mno"
  export BENCH_DATA_A="$ref/src/data"
  export BENCH_LABEL_A=$(git rev-parse --short "$rev")
fi

# The driver runs beside wrk and the client peers, off the service's CPU.
exec taskset -c "${BENCH_CLIENT_CPU:-1}" node bench/bench.mjs
