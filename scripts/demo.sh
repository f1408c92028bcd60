#!/usr/bin/env bash
# Set-up, build and the main job on the built-in scene: generate, convert, inspect,
# verify and render, in the folder given (default: demo-output).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target tlx
# The page of tlx view, when node and npm were there to build it.
if cmake --build build --target help | grep -q tlx_view_page; then
  cmake --build build -j "$(nproc)" --target tlx_view_page
fi
build/tlx demo "${1:-demo-output}"
echo
echo "To look at it in 3D in the browser: build/tlx view ${1:-demo-output}/demo.tlx"
