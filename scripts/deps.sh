#!/usr/bin/env bash
# Installs the Debian packages that a step needs, only those that are missing.
# Usage: scripts/deps.sh run|test|try
set -euo pipefail

packages=(build-essential cmake pkg-config ccache openssl ca-certificates
          libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
          libssl-dev libcurl4-openssl-dev libre2-dev libfmt-dev)
step=${1:-run}
if [[ "$step" == "test" ]]; then
  packages+=(libgtest-dev libgmock-dev clang-format)
  # Headless Chromium runs the console page's browser test (the npm driver uses it, never a browser of its own).
  packages+=(chromium)
  # valgrind counts the instructions a request costs (bench/instructions.mjs).
  packages+=(valgrind)
fi
if [[ "$step" == "test" || "$step" == "try" ]]; then
  # curl waits for the service in scripts/try.sh and runs the documents' examples in the tests.
  packages+=(curl)
  # Node.js with npm runs the end-to-end suites and the sample client; a machine may already have it from elsewhere.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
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
