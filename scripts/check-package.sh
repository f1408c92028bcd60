#!/usr/bin/env bash
# Builds the Debian package with CPack, installs it as a user would
# (apt-get install ./PACKAGE.deb), runs `tlx demo` and the consumer test against
# the installed files, and removes the package again. Runs as root. Uses the
# same build folder as scripts/test.sh, so CI builds the project once.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
package=varo-tlxconverter

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package.sh installs a package: run it as root" >&2
  exit 1
fi
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
rm -f build/${package}_*.deb
(cd build && cpack -G DEB)
deb=$(ls "$source_dir"/build/${package}_*.deb)
dpkg-deb --info "$deb"

work=$(mktemp -d)
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -y -q -o DPkg::Lock::Timeout=300)
remove_package() {
  "${apt[@]}" purge "$package" >/dev/null || echo "could not remove $package" >&2
  rm -rf "$work"
}
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
  echo "note: $package was installed already; it is replaced now and removed at the end" >&2
fi
trap remove_package EXIT
"${apt[@]}" install --no-install-recommends "$deb"

# Where the package put tlx tells its prefix (CPack's default is /usr).
tlx=$(dpkg -L "$package" | grep '/bin/tlx$')
prefix=${tlx%/bin/tlx}
# The installed tool must run on the installed library, not on a build's.
ldd "$tlx" | grep -q "libVaro_TlxConverter.so.1 => $prefix/" || {
  echo "$tlx does not load the library of the package:" >&2
  ldd "$tlx" >&2
  exit 1
}
"$tlx" --version
"$tlx" demo "$work/demo"
for produced in demo.tlx demo.png; do
  [ -s "$work/demo/$produced" ] || { echo "tlx demo wrote no $produced" >&2; exit 1; }
done
cmake -DSOURCE_DIR="$source_dir" -DWORK_DIR="$work/consumer" -DINSTALLED_PREFIX="$prefix" \
  -P tests/consumer/RunConsumerTest.cmake

trap - EXIT
remove_package
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || [ -e "$tlx" ]; then
  echo "$package is still installed after its removal" >&2
  exit 1
fi
echo "check-package: $(basename "$deb") installs, works and uninstalls"
