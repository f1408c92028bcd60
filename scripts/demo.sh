#!/usr/bin/env bash
# Set-up, build and the main job on the built-in scene: generate, convert, inspect,
# verify and render, in the folder given (default: demo-output).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target tlx
build/tlx demo "${1:-demo-output}"
