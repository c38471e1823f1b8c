#!/usr/bin/env bash
# The Windows console build, cross-compiled with MinGW-w64 and tested under Wine.
#
#   scripts/windows.sh build   installs the cross toolchain and Wine when missing, cross-builds
#                              the libraries once into a cache, builds build-windows/*.exe
#   scripts/windows.sh test    build, then the unit tests and the end-to-end suites under Wine
#   scripts/windows.sh deps    only the cross toolchain and the cached libraries
#
# The libraries are built from Debian's sources of the same versions that the Linux build
# links (OpenSSL, libcurl, RE2, fmt, GoogleTest), each into its own directory of the cache
# named after its version, so a later run reuses it and only a changed version is rebuilt.
# Boost is taken from the Linux build's headers (Asio and Beast are header-only; JSON and URL
# are compiled in their single-source form by the project itself).
#
# Environment: MNO_WIN_CACHE (default /var/cache/tarnwell-mno-win), BUILD_DIR (build-windows),
# JOBS (2), BUILD_TYPE (Release). Extra arguments after `test` go to CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${MNO_WIN_CACHE:-/var/cache/tarnwell-mno-win}
build_dir=${BUILD_DIR:-build-windows}
jobs=${JOBS:-2}
host=x86_64-w64-mingw32
toolchain=$root/cmake/toolchain-mingw64.cmake

log() { printf '[windows] %s\n' "$*" >&2; }

# ---------------------------------------------------------------- tools

install_tools() {
  # The Linux build's packages too: its headers (Boost, fmt), the versions to match,
  # GoogleTest's sources, Node.js for the end-to-end suites and the Linux test tools.
  scripts/deps.sh test
  # unicode-data, python3-six: RE2's Unicode tables are generated from them, as Debian builds it.
  local packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 dpkg-dev make perl zlib1g-dev
                  python3 python3-six unicode-data)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if (( ${#missing[@]} > 0 )); then
    log "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Wine's 64-bit loader: the `wine` package's wrapper when present, else wine64 itself.
wine_program() {
  if [[ -n "${MNO_WINE:-}" ]]; then echo "$MNO_WINE"; return; fi
  local w
  for w in "$(command -v wine64 || true)" /usr/lib/wine/wine64 "$(command -v wine || true)"; do
    [[ -n "$w" && -x "$w" ]] && { echo "$w"; return; }
  done
  echo "wine64 not found" >&2
  return 1
}

# A private Wine prefix, made once; no desktop integration, no debug chatter.
setup_wine() {
  export WINEPREFIX=${WINEPREFIX:-$cache/wineprefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
  export WINEARCH=win64
  WINE=$(wine_program)
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    log "creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$WINE" wineboot --init >/dev/null 2>&1 || true
    "$(dirname "$WINE")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
  fi
}

# ---------------------------------------------------------------- sources

# "source-package version" of the source package behind an installed binary package.
source_of() { dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1"; }

# apt configuration of its own: the system's Debian entries as deb-src, lists kept in the cache.
apt_src=$cache/apt
apt_opts=()
prepare_apt_sources() {
  (( ${#apt_opts[@]} > 0 )) && return
  mkdir -p "$apt_src/lists/partial" "$apt_src/archives/partial"
  local codename list=$apt_src/debian-src.sources f
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  : > "$list.new"
  # deb822 files: every stanza of this release becomes a deb-src stanza.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk -v rel="$codename" '
      function flush() { if (st != "" && st ~ ("Suites:[^\n]*" rel)) print st "\n"; st = "" }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { st = st "Types: deb-src\n"; next }
      { st = st $0 "\n" }
      END { flush() }' "$f" >> "$list.new"
  done
  # One-line entries.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    awk -v rel="$codename" '$1 == "deb" && $0 ~ rel { $1 = "deb-src"; print }' "$f" >> "$list.new.list"
  done 2>/dev/null || true
  mv "$list.new" "$list"
  [[ -f "$list.new.list" ]] && mv "$list.new.list" "$apt_src/debian-src.list"
  [[ -s "$list" || -s "$apt_src/debian-src.list" ]] || { echo "no Debian apt entries for $codename" >&2; exit 1; }
  apt_opts=(-o "Dir::Etc::SourceList=$apt_src/debian-src.list" -o "Dir::Etc::SourceParts=$apt_src"
            -o "Dir::State::Lists=$apt_src/lists" -o "Dir::Cache::Archives=$apt_src/archives"
            -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")
  touch "$apt_src/debian-src.list"
  log "apt-get update (deb-src entries of $codename)"
  apt-get "${apt_opts[@]}" update -qq
}

# fetch_source PACKAGE VERSION DIR: unpacks Debian's source (with its patches) into DIR and
# prints the version it took. When the archive no longer serves VERSION (a security update
# replaced it), that is the newest version it serves, and a note says so.
fetch_source() {
  local pkg=$1 ver=$2 dir=$3 work v
  prepare_apt_sources
  local versions=()
  mapfile -t versions < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$pkg" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u | sort -r -V)
  work=$(mktemp -d "$cache/src.XXXXXX")
  for v in "$ver" "${versions[@]}"; do
    log "apt-get source $pkg=$v"
    if (cd "$work" && apt-get "${apt_opts[@]}" source -qq --only-source "$pkg=$v" >/dev/null 2>&1); then
      [[ "$v" == "$ver" ]] || log "NOTE: $pkg $ver (the Linux build's) is no longer served; took $v"
      rm -rf "$dir"
      mv "$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)" "$dir"
      rm -rf "$work"
      echo "$v"
      return
    fi
    rm -rf "${work:?}"/*
  done
  rm -rf "$work"
  echo "cannot fetch a source of $pkg" >&2
  exit 1
}

# ---------------------------------------------------------------- libraries

# Every library lands in $cache/<name>-<version>-<compiler>; a stamp marks it complete.
compiler_id() { "$host-gcc-posix" -dumpfullversion 2>/dev/null || "$host-gcc-posix" -dumpversion; }

# dep_dir NAME VERSION: the library's install directory, keyed by its and the compiler's version.
dep_dir() { echo "$cache/$1-${2//[^A-Za-z0-9.+_-]/_}-mingw$(compiler_id)"; }

cmake_dep() {  # cmake_dep SRC BUILD PREFIX ARGS...
  local src=$1 bld=$2 pfx=$3; shift 3
  cmake -S "$src" -B "$bld" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$pfx" -DBUILD_SHARED_LIBS=OFF "$@" >"$bld.log" 2>&1 ||
    { tail -40 "$bld.log"; exit 1; }
  cmake --build "$bld" -j "$jobs" >>"$bld.log" 2>&1 || { tail -40 "$bld.log"; exit 1; }
  cmake --install "$bld" >>"$bld.log" 2>&1 || { tail -40 "$bld.log"; exit 1; }
}

# build_dep NAME BINARY-PACKAGE: cross-builds the source behind BINARY-PACKAGE when its
# directory is missing. The directory is named after the installed (Linux) version; its
# .complete stamp names the source version that was built. The build is build_NAME SRC BUILD PREFIX.
DEP_PREFIXES=()
build_dep() {
  local name=$1 pkg ver pfx started built
  read -r pkg ver < <(source_of "$2")
  pfx=$(dep_dir "$name" "$ver")
  DEP_PREFIXES+=("$pfx")
  [[ -f "$pfx/.complete" ]] && return
  started=$SECONDS
  log "building $name $ver (Debian source $pkg) into $pfx"
  local work=$cache/work/$name
  rm -rf "$work" "$pfx"
  mkdir -p "$work"
  [[ "$name" == gtest ]] || prepare_apt_sources   # here: fetch_source runs in a subshell
  if [[ "$name" == gtest ]]; then
    cp -a /usr/src/googletest "$work/src"   # the googletest package ships its sources
    built=$ver
  else
    built=$(fetch_source "$pkg" "$ver" "$work/src")
  fi
  "build_$name" "$work/src" "$work/build" "$pfx"
  echo "$pkg $built" > "$pfx/.complete"
  rm -rf "$work"
  log "$name done in $((SECONDS - started)) s"
}

build_openssl() {
  local src=$1 bld=$2 pfx=$3
  mkdir -p "$bld"
  # OPENSSLDIR (where openssl.cnf is read at start) is the usual administrator-owned Windows
  # directory, not a path of this machine that any Windows user could create; nothing is
  # loaded dynamically (no DSO: no engine or provider from a file).
  (cd "$bld" && perl "$src/Configure" mingw64 --cross-compile-prefix="$host-" --prefix="$pfx" --libdir=lib \
      "--openssldir=C:/Program Files/Common Files/SSL" no-shared no-dso no-module no-legacy no-tests \
      >"$bld.log" 2>&1 &&
    make -j "$jobs" build_libs >>"$bld.log" 2>&1 && make install_dev >>"$bld.log" 2>&1) ||
    { tail -40 "$bld.log"; exit 1; }
}

# zlib as a static library, compiled file by file (Debian's source leaves out the MinGW
# makefile), for libcurl's gzip and deflate decoding.
build_zlib() {
  local src=$1 bld=$2 pfx=$3 f
  mkdir -p "$bld" "$pfx/include" "$pfx/lib"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees \
           trees uncompr zutil; do
    "$host-gcc-posix" -O2 -c "$src/$f.c" -o "$bld/$f.o" >>"$bld.log" 2>&1 || { tail -40 "$bld.log"; exit 1; }
  done
  "$host-ar" rcs "$pfx/lib/libz.a" "$bld"/*.o
  cp "$src/zlib.h" "$src/zconf.h" "$pfx/include/"
}

# libcurl with zlib, as the Linux build's: a gzip reply is decoded (and capped) the same way.
build_curlz() {
  local openssl zlib
  openssl=$(dep_dir openssl "$(source_of libssl-dev | cut -d' ' -f2)")
  zlib=$(dep_dir zlib "$(source_of zlib1g-dev | cut -d' ' -f2)")
  # No CA bundle or path of the build machine is baked in: the service names its CA file or
  # takes the system store (see src/platform/tls.h).
  cmake_dep "$1" "$2" "$3" -DCMAKE_PREFIX_PATH="$openssl;$zlib" -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DZLIB_ROOT="$zlib" -DCURL_USE_OPENSSL=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_USE_SCHANNEL=OFF -DUSE_WIN32_IDN=OFF
}

build_re2() {
  # Debian's source leaves out the generated tables; they are made from the system's Unicode data.
  (cd "$1" && perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py > re2/unicode_groups.cc) || { echo "cannot generate RE2's tables" >&2; exit 1; }
  cmake_dep "$1" "$2" "$3" -DRE2_BUILD_TESTING=OFF
}

build_fmt() { cmake_dep "$1" "$2" "$3" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON; }

build_gtest() { cmake_dep "$1" "$2" "$3" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }

# Boost: the Linux build's headers of the same version, seen through a directory of the cache.
link_boost() {
  local ver pfx
  ver=$(source_of libboost1.81-dev | cut -d' ' -f2)
  pfx="$cache/boost-${ver//[^A-Za-z0-9.+_-]/_}"
  DEP_PREFIXES+=("$pfx")
  [[ -L "$pfx/include/boost" ]] && return
  mkdir -p "$pfx/include"
  ln -sfn /usr/include/boost "$pfx/include/boost"
}

build_deps() {
  mkdir -p "$cache"
  local started=$SECONDS
  DEP_PREFIXES=()
  build_dep openssl libssl-dev
  build_dep zlib zlib1g-dev
  build_dep curlz libcurl4-openssl-dev
  build_dep re2 libre2-dev
  build_dep fmt libfmt-dev
  build_dep gtest googletest
  link_boost
  log "libraries ready in $((SECONDS - started)) s: ${DEP_PREFIXES[*]##*/}"
}

# ---------------------------------------------------------------- the project

build_project() {
  local prefixes started=$SECONDS
  prefixes=$(IFS=';'; echo "${DEP_PREFIXES[*]}")
  # Another set of libraries (a new version or build of one): the cached package locations go.
  if [[ -f "$build_dir/CMakeCache.txt" && "$(cat "$build_dir/.prefixes" 2>/dev/null)" != "$prefixes" ]]; then
    rm -f "$build_dir/CMakeCache.txt"
  fi
  mkdir -p "$build_dir"
  echo "$prefixes" > "$build_dir/.prefixes"
  cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DCMAKE_PREFIX_PATH="$prefixes" -DMNO_BUILD_TESTS=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$WINE" "$@" >/dev/null
  cmake --build "$build_dir" -j "$jobs"
  log "project built in $((SECONDS - started)) s"
  ls -l "$build_dir"/src/tarnwell-test-mno.exe | awk '{ printf "[windows] tarnwell-test-mno.exe: %d bytes (%.1f MiB)\n", $5, $5 / 1048576 }' >&2
}

# Runs the tests under Wine: one Wine server kept for the whole run (each start of the
# service or of a test program then takes well under a second), ended afterwards.
WINESERVER=
stop_wineserver() { [[ -n "$WINESERVER" ]] && "$WINESERVER" -k >/dev/null 2>&1 || true; }
run_tests() {
  WINESERVER=$(dirname "$WINE")/wineserver
  [[ -x "$WINESERVER" ]] || WINESERVER=$(command -v wineserver)
  "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true   # fails when one already runs: fine
  trap stop_wineserver EXIT
  "$WINE" wineboot </dev/null >/dev/null 2>&1 || true
  local status=0 started=$SECONDS
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@" || status=$?
  log "tests: $((SECONDS - started)) s"
  report_skips
  return $status
}

# What did not run under Wine, and why, from CTest's log of every test's output: GoogleTest
# prints the reason on the line before "[  SKIPPED ] Suite.Name (n ms)"; node:test (TAP) ends
# the line of a skipped case with "# SKIP reason".
report_skips() {
  local logf=$build_dir/Testing/Temporary/LastTest.log
  [[ -f "$logf" ]] || return 0
  log "skipped (test: reason):"
  awk '
    /^\[  SKIPPED \] [^ ]+\.[^ ]+ \(/ { print "[windows]   unit " $4 ": " prev; n++ }
    / # SKIP / { line = $0; sub(/^[ \t]*ok [0-9]+ - /, "", line); sub(/ # SKIP /, ": ", line); print "[windows]   e2e " line; n++ }
    { prev = $0 }
    END { if (n == 0) print "[windows]   (none)" }' "$logf" >&2
}

cmd=${1:-build}
shift || true
started=$SECONDS
case "$cmd" in
  deps)
    install_tools
    build_deps
    ;;
  build)
    install_tools
    build_deps
    setup_wine
    build_project
    ;;
  test)
    install_tools
    build_deps
    setup_wine
    build_project
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
    (cd examples/client && npm ci --no-audit --no-fund --loglevel=error)
    scripts/gen-cert.sh
    run_tests "$@"
    ;;
  *)
    echo "usage: $0 build|test|deps" >&2
    exit 2
    ;;
esac
log "$cmd: $((SECONDS - started)) s in all"
