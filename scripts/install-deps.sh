#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, when it is missing.
# Runs apt-get only as root and only for packages that are not installed yet.
set -euo pipefail

packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libpng-dev liblzf-dev libcli11-dev libpugixml-dev libproj-dev proj-data locales
          libcpp-httplib-dev chromium
          python3 python3-dev python3-numpy pybind11-dev python3-pybind11 python3-pytest
          python3-dask python3-distributed python3-jsonschema)
# node and npm build the page of tlx view; a node that came from elsewhere
# (with its own npm) is used as it is.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
# The checkers of CI: valgrind, clang with its sanitizer and fuzzer runtimes,
# and Debian's checks of the packages (lintian; python3-debian reads their
# copyright files).
if [ "${1:-}" = "--checkers" ]; then
  packages+=(valgrind clang libclang-rt-14-dev lintian python3-debian)
fi

missing=()
for package in "${packages[@]}"; do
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

# A comma-decimal locale for the locale-aware formatting tests.
if [ "$(id -u)" -eq 0 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen 2>/dev/null || true
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null 2>&1 || localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
fi

# The page's packages (three.js, esbuild, puppeteer-core for the browser test),
# exactly as the lock file pins them.
web="$(dirname "$0")/../web"
if [ -f "$web/package-lock.json" ] && { [ ! -f "$web/node_modules/.package-lock.json" ] ||
     [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; }; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
