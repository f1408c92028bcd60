#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz, writes their seed
# corpora and runs each target for SECONDS_PER_TARGET seconds (default 12).
# Fails when any target crashes, leaks, times out or runs out of memory; the
# input is left in build-fuzz/artifacts/<target>/.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-12}"
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS_PER_TARGET]" >&2; exit 2 ;; esac

scripts/install-deps.sh

# clang and the fuzzer runtime from Debian.
missing=()
for package in clang-14 libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if command -v clang++-14 >/dev/null; then
  cc=clang-14 cxx=clang++-14
else
  cc=clang cxx=clang++
fi

build=build-fuzz
CC="$cc" CXX="$cxx" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLX_BUILD_FUZZERS=ON \
  -DTLX_BUILD_TESTS=OFF -DTLX_BUILD_BENCH=OFF -DTLX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers

rm -rf "$build/seeds"
"$build/fuzz/make_fuzz_seeds" "$build/seeds"

# The targets write their inputs as files; a private folder in memory keeps that
# fast and leaves nothing behind.
scratch="$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/tlxfuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for target in fuzz_tlx_reader fuzz_las fuzz_ply fuzz_pcd fuzz_text; do
  corpus="$build/corpus/$target" artifacts="$build/artifacts/$target" log="$build/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  # A Tlx file starts with 4205 bytes of file start; the other formats need little.
  max_len=8192
  [ "$target" = fuzz_tlx_reader ] && max_len=16384
  options=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10
           -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  # New inputs go into the first folder; the seeds and the kept crash inputs are
  # only read, and any of them crashing again fails the run at once.
  folders=("$corpus" "$build/seeds/$target")
  [ -d "fuzz/regressions/$target" ] && folders+=("fuzz/regressions/$target")
  if TMPDIR="$scratch" "$build/fuzz/$target" "${options[@]}" "${folders[@]}" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "$target: ${runs:-?} inputs in ${seconds} s, no crash"
  else
    echo "$target: FAILED, see $log; the input is in $artifacts/" >&2
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*Test unit written)" "$log" >&2 || tail -n 30 "$log" >&2
    failed+=("$target")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found crashes in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: no crash in any target"
