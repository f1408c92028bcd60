#!/usr/bin/env bash
# The test suite under AddressSanitizer with UndefinedBehaviorSanitizer, a subset
# under ThreadSanitizer, and one end-to-end job under valgrind memcheck. Any
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --checkers
jobs="$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLX_SANITIZE=address,undefined -DTLX_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
# The Python tests preload the sanitizer's runtime into Debian's interpreter, which is not instrumented.
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -E install_and_consume

echo "== ThreadSanitizer (the tests that run jobs on the conversion thread, and threads sharing one reader handle)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLX_SANITIZE=thread -DTLX_BUILD_BENCH=OFF -DTLX_BUILD_TOOLS=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target e2e_tests reliability_tests
# The soak and the sweep of the dividing job repeat what the rest covers, at ten times the cost.
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -L 'e2e|reliability' -E '^Soak\.|Divides_'

echo "== ThreadSanitizer (the tool's decoding pool and read-ahead, LAZ's workers, tlx convert on them, signals, export's pool and the safe output's writeback)"
cmake -S . -B build-tsan-tools -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLX_SANITIZE=thread -DTLX_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan-tools -j "$jobs" --target tool_tests tlx
ctest --test-dir build-tsan-tools --output-on-failure -j "$jobs" --timeout 900 -R 'ParallelLas|WorkerPool|ReadAhead|ToolRoundTrip|ToolCancel|ToolInputs|MultiFileReader|LazReader|HeldCommand|ToolExport|StaleFiles|WritebackHeadStart|WritebackRequests|FullDisk'

echo "== valgrind memcheck: one end-to-end job"
cmake --build build -j "$jobs" --target tlx 2>/dev/null || { cmake -S . -B build >/dev/null && cmake --build build -j "$jobs" --target tlx; }
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect --quiet \
  build/tlx demo "$folder" --points 150000 --quiet >/dev/null
echo "valgrind: no error"
