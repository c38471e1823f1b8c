#!/usr/bin/env bash
# Generates the self-signed TLS test certificate into data/cert/ when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -s data/cert/server.crt && -s data/cert/server.key ]]; then
  exit 0
fi
mkdir -p data/cert
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout data/cert/server.key -out data/cert/server.crt \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
chmod 600 data/cert/server.key
echo "generated data/cert/server.crt and data/cert/server.key"
