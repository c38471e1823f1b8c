#!/usr/bin/env bash
# Fuzzes the parsers with libFuzzer (clang 19, AddressSanitizer and
# UndefinedBehaviorSanitizer) for a given number of minutes per target.
#
# Usage: scripts/fuzz.sh <target|all> [minutes per target, default 2]
#   target: a name of tests/fuzz/<name>_fuzz.cpp, e.g. form, jwe, requestobject.
# Builds into build-fuzz/ (FUZZ_BUILD_DIR), works in build-fuzz/work/<target>/ (FUZZ_WORK_DIR):
# corpus/ holds what the run found on top of the committed seeds (merge
# interesting entries into tests/fuzz/corpus/<target>/ by hand), crashes/ the
# inputs that failed. Exits non-zero when any target found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/fuzz.sh <target|all> [minutes]}
minutes=${2:-2}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
work_dir=${FUZZ_WORK_DIR:-$build_dir/work}

scripts/deps.sh run
if ! command -v clang++-19 >/dev/null 2>&1 || ! dpkg-query -W -f='${Status}' libclang-rt-19-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "installing: clang-19 libclang-rt-19-dev"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev
fi

targets=()
if [[ "$target" == all ]]; then
  for f in tests/fuzz/*_fuzz.cpp; do n=$(basename "$f" _fuzz.cpp); targets+=("$n"); done
else
  [[ -f "tests/fuzz/${target}_fuzz.cpp" ]] || { echo "no fuzz target $target" >&2; exit 2; }
  targets=("$target")
fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DMNO_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"

# Reports end the run; leaks are checked (libFuzzer reports them per input).
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
for t in "${targets[@]}"; do
  dir="$work_dir/$t"
  mkdir -p "$dir/corpus" "$dir/crashes"
  echo "== $t: $minutes min"
  # The first corpus directory receives new entries; the committed seeds are only read.
  if ! "$build_dir/tests/fuzz/${t}_fuzz" "$dir/corpus" "tests/fuzz/corpus/$t" \
      -max_total_time=$((minutes * 60)) -artifact_prefix="$dir/crashes/" -print_final_stats=1 \
      -max_len=16384 -timeout=10 -rss_limit_mb=4096 >"$dir/log.txt" 2>&1; then
    failed+=("$t")
    echo "   crash: see $dir/log.txt and $dir/crashes/"
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added|^#[0-9]+.*DONE" "$dir/log.txt" | sed 's/^/   /' || true
done
if (( ${#failed[@]} > 0 )); then
  echo "targets with findings: ${failed[*]}" >&2
  exit 1
fi
