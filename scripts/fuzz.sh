#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz, writes their seed
# corpora and runs each target for SECONDS_PER_TARGET seconds (default 12, one
# target after the other: under two minutes in all). With PROCESSES_PER_TARGET
# above 1 every target runs at the same time on that many processes (libFuzzer's
# -fork), going on after a crash to find more: the longer run.
# Fails when any target crashes, leaks, times out or runs out of memory; the
# inputs are left in build-fuzz/artifacts/<target>/.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [PROCESSES_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-12}" processes="${2:-1}"
for number in "$seconds" "$processes"; do
  case "$number" in '' | *[!0-9]* | 0) echo "usage: $0 [SECONDS_PER_TARGET] [PROCESSES_PER_TARGET]" >&2; exit 2 ;; esac
done

# clang and its fuzzer runtime come with the checkers.
scripts/install-deps.sh --checkers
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

targets=(fuzz_tlx_reader fuzz_las fuzz_laz fuzz_ply fuzz_pcd fuzz_text fuzz_e57 fuzz_catalog)

run_target() {
  local target="$1"
  local corpus="$build/corpus/$target" artifacts="$build/artifacts/$target" log="$build/logs/$target.log"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  # A Tlx file starts with 4205 bytes of file start; the other formats need little.
  local max_len=8192
  [ "$target" = fuzz_tlx_reader ] && max_len=16384
  # No reader needs more than about 100 times an input of at most 16 KB in one
  # allocation (an LZF block of PCD expands that much), so a larger one is memory
  # taken on the word of a header: a finding.
  local options=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=16 -timeout=10
                 -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  [ "$processes" -gt 1 ] && options+=(-fork="$processes" -ignore_crashes=1)
  # New inputs go into the first folder; the seeds and the kept crash inputs are
  # only read, and any of them crashing again fails the run at once.
  local folders=("$corpus" "$build/seeds/$target")
  [ -d "fuzz/regressions/$target" ] && folders+=("fuzz/regressions/$target")
  local status=0
  TMPDIR="$scratch" "$build/fuzz/$target" "${options[@]}" "${folders[@]}" >"$log" 2>&1 || status=$?
  # -fork with -ignore_crashes ends well after a crash; its input is the proof.
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    echo "$target: FAILED (exit $status), see $log; the inputs are in $artifacts/" >&2
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*Test unit written)" "$log" | sort -u >&2 || tail -n 30 "$log" >&2
    return 1
  fi
  local runs
  runs="$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')"
  echo "$target: ${runs:-?} inputs in ${seconds} s on $processes process(es), no crash"
}

failed=()
if [ "$processes" -eq 1 ]; then
  for target in "${targets[@]}"; do
    run_target "$target" || failed+=("$target")
  done
else
  pids=()
  for target in "${targets[@]}"; do
    run_target "$target" &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    wait "${pids[$i]}" || failed+=("${targets[$i]}")
  done
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found crashes in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: no crash in any target"
