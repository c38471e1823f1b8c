# Container image of the test operator, usable as a Dockerfile too:
#   podman build -f Containerfile -t tarnwell-test-mno .
#   docker build -f Containerfile -t tarnwell-test-mno .
# scripts/container.sh builds it and runs a smoke test against a running container.
#
# The build stage uses the project's own scripts; the run stage holds the
# runtime libraries, the binary and data/ as shipped. The key pairs of
# data/defaults.env are public: the entry point makes the container's own
# signing and enc-MSISDN pairs at first start into the keys volume instead,
# unless they are given in the environment (see README).
ARG BASE_IMAGE=docker.io/library/debian:bookworm-slim

FROM ${BASE_IMAGE} AS build
WORKDIR /src
COPY scripts/deps.sh scripts/
RUN scripts/deps.sh run && rm -rf /var/lib/apt/lists/*
COPY CMakeLists.txt ./
COPY cmake/ cmake/
COPY src/ src/
COPY scripts/build.sh scripts/
ARG JOBS=2
RUN --mount=type=cache,target=/root/.cache/ccache \
    JOBS=${JOBS} scripts/build.sh -DMNO_BUILD_TESTS=OFF \
 && strip build/src/tarnwell-test-mno

FROM ${BASE_IMAGE}
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libboost-json1.81.0 libboost-url1.81.0 libcurl4 libfmt9 libre2-9 libssl3 \
      ca-certificates openssl curl \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 10001 --user-group --home-dir /srv/mno --no-create-home --shell /usr/sbin/nologin mno
COPY --from=build /src/build/src/tarnwell-test-mno /usr/local/bin/tarnwell-test-mno
# A library missing from the list above fails the build here, not the first start.
RUN if ldd /usr/local/bin/tarnwell-test-mno | grep 'not found'; then exit 1; fi
WORKDIR /srv/mno
COPY data/ data/
COPY scripts/gen-cert.sh scripts/container-entrypoint.sh scripts/
# data/ stays read-only for the service user; only the certificate directory is
# writable, so that a certificate can be generated at first start.
RUN rm -rf data/cert && mkdir data/cert keys && chown mno:mno data/cert keys
# The container's own key pairs, made at first start, kept across restarts.
VOLUME /srv/mno/keys
ARG VERSION=version_not_set
ENV VERSION=${VERSION}
USER mno
# HTTP, HTTPS, metrics, console
EXPOSE 8013 44313 9093 9094
HEALTHCHECK --interval=10s --timeout=3s --start-period=10s --retries=3 \
  CMD curl -fsS -o /dev/null "http://127.0.0.1:${HTTP_INT_PORT:-8013}/health" || exit 1
STOPSIGNAL SIGTERM
ENTRYPOINT ["/srv/mno/scripts/container-entrypoint.sh"]
