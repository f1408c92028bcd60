#!/usr/bin/env bash
# Runs the oracle host's jobs through two builds of the shared object, each in a
# fresh process, and compares every produced file (identifier masked) and every
# callback log. Exit status 0 only when both runs agree byte for byte.
#
#   scripts/compare-builds.sh REFERENCE.so CANDIDATE.so [ORACLE_HOST] [FOLDER]
set -euo pipefail
reference="$1"
candidate="$2"
host="${3:-$(dirname "$0")/../build/oracle_host}"
folder="${4:-$(mktemp -d)}"
for side in reference candidate; do
  rm -rf "$folder/$side"
  mkdir -p "$folder/$side/temp"
done
"$host" "$reference" "$folder/reference" 2>/dev/null &
first=$!
"$host" "$candidate" "$folder/candidate" 2>/dev/null
wait "$first"
if diff -r "$folder/reference" "$folder/candidate" >"$folder/differences.txt"; then
  echo "same: $(ls "$folder/reference" | grep -c '\.log$') jobs, $(cat "$folder/reference"/*.tlx | wc -c) bytes of output"
  rm -rf "$folder/reference" "$folder/candidate"
else
  echo "DIFFERENT (see $folder/differences.txt)"
  head -20 "$folder/differences.txt"
  exit 1
fi
