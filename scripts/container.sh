#!/usr/bin/env bash
# Builds the container image of the service and smoke-tests a running container.
#
# Usage: scripts/container.sh build|test
#   build  builds the image from Containerfile (tag: MNO_IMAGE, default localhost/tarnwell-test-mno:latest)
#   test   builds, then starts a container and checks health, discovery, a redirect flow, an SI flow
#          whose notification reaches a receiver on this host, and a clean stop on SIGTERM; prints the
#          image size and the time from `run` to a healthy /health.
#
# Uses podman, else docker when its engine answers (`docker info`); when neither works it installs
# podman from Debian. Podman runs with this script's own configuration, written to
# build-container/ (runc, the vfs storage driver, no default ulimits, its own image store), so nothing
# global is changed; MNO_PODMAN_SYSTEM=1 uses the system's podman configuration and store instead.
# The Debian 12 slim base image is pulled from the registry; where no registry answers, it is made
# locally from Debian's packages with mmdebstrap and tagged under the registry name.
set -euo pipefail
cd "$(dirname "$0")/.."

cmd=${1:-}
[[ "$cmd" == build || "$cmd" == test ]] || { echo "usage: scripts/container.sh build|test" >&2; exit 2; }

state_dir=$PWD/build-container
image=${MNO_IMAGE:-localhost/tarnwell-test-mno:latest}
base_image=docker.io/library/debian:bookworm-slim

apt_install() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: $* (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@"
}

missing_packages() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]}"
}

choose_engine() {
  if command -v podman >/dev/null 2>&1; then
    engine=podman
  elif command -v docker >/dev/null 2>&1 && docker info >/dev/null 2>&1; then
    engine=docker
  else
    engine=podman
  fi
  if [[ $engine == podman ]]; then
    # runc is the runtime that works in these sandboxes; slirp4netns gives the
    # container a path to the host's loopback for the smoke test's notification receiver.
    local missing
    missing=$(missing_packages podman runc slirp4netns)
    [[ -z "$missing" ]] || apt_install $missing
    if [[ "${MNO_PODMAN_SYSTEM:-0}" != 1 ]]; then
      mkdir -p "$state_dir"
      cat >"$state_dir/containers.conf" <<EOF
[containers]
default_ulimits = []

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
      cat >"$state_dir/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$state_dir/storage"
runroot = "$state_dir/run"
EOF
      export CONTAINERS_CONF=$state_dir/containers.conf
      export CONTAINERS_STORAGE_CONF=$state_dir/storage.conf
    fi
  fi
  echo "engine: $engine ($($engine --version))"
}

# The base image from the registry, or made from Debian's packages when no registry answers.
ensure_base_image() {
  if $engine image inspect "$base_image" >/dev/null 2>&1; then
    return
  fi
  if $engine pull "$base_image"; then
    return
  fi
  echo "no registry answered: making $base_image from Debian packages with mmdebstrap"
  local missing
  missing=$(missing_packages mmdebstrap)
  [[ -z "$missing" ]] || apt_install $missing
  mkdir -p "$state_dir"
  local tar=$state_dir/debian-bookworm-slim.tar sources=/etc/apt/sources.list.d/debian.sources
  [[ -f $sources ]] || sources="deb http://deb.debian.org/debian bookworm main|deb http://deb.debian.org/debian bookworm-updates main|deb http://deb.debian.org/debian-security bookworm-security main"
  # minbase without documentation, manual pages and translations, as the slim images are.
  mmdebstrap --variant=minbase --mode=root --format=tar --quiet \
    --aptopt='Acquire::Languages "none"' \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    bookworm "$tar" "$sources"
  $engine import --change 'CMD ["bash"]' "$tar" "$base_image"
  rm -f "$tar"
}

build_image() {
  ensure_base_image
  local version format=()
  version=$(git describe --always --dirty 2>/dev/null || echo version_not_set)
  # Podman's default OCI format has no HEALTHCHECK; the docker format keeps it.
  [[ $engine == podman ]] && format=(--format docker)
  local started=$SECONDS
  $engine build "${format[@]}" -f Containerfile -t "$image" \
    --build-arg "BASE_IMAGE=$base_image" --build-arg "VERSION=$version" --build-arg "JOBS=${JOBS:-2}" .
  echo "built $image in $((SECONDS - started)) s"
}

choose_engine
build_image
if [[ "$cmd" == test ]]; then
  # The smoke test is a Node script on the e2e suites' helpers.
  missing=$(missing_packages curl)
  [[ -z "$missing" ]] || apt_install $missing
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then apt_install nodejs npm; fi
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
  MNO_ENGINE=$engine MNO_IMAGE=$image node tests/e2e/container_smoke.mjs
fi
