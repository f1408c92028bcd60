#!/usr/bin/env bash
# Builds the Debian packages with CPack, checks them with lintian, installs them
# as a user would (apt-get install ./*.deb), runs `tlx demo`, the consumer test
# through pkg-config and CMake and the Python module against the installed
# files, and purges them again. Runs as root. Uses the same build folder as
# scripts/test.sh, so CI builds the project once.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package.sh installs packages: run it as root" >&2
  exit 1
fi
scripts/install-deps.sh --checkers
# The packages are made from a build for /usr, laid out as Debian's are (the
# module's folder named, in case build/ chose another for an earlier prefix).
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DTLX_PYTHON_INSTALL_DIR=lib/python3/dist-packages
cmake --build build -j "$(nproc)"

# A folder of their own, so that no package of an earlier build is installed.
rm -rf build/packages
(cd build && cpack -G DEB -B "$source_dir/build/packages")
cd build/packages
debs=(./*.deb)
packages=()
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
done
echo "check-package: built ${packages[*]}"

# One package per role; the module's when the build made it.
expected=(libvaro-tlxconverter1 libvaro-tlxconverter-dev varo-tlxconverter)
if grep -q '^set(CPACK_COMPONENTS_ALL .*python' ../CPackConfig.cmake; then
  expected+=(python3-varo-tlx)
fi
if [ "$(printf '%s\n' "${packages[@]}" | sort)" != "$(printf '%s\n' "${expected[@]}" | sort)" ]; then
  echo "cpack made ${packages[*]}, not ${expected[*]}" >&2
  exit 1
fi

# Debian's own checks. The tags let through are justified in the README
# (Installing, "What lintian says"); any other warning or error fails.
lintian_allowed=initial-upload-closes-no-bugs
lintian --display-info --pedantic --fail-on error,warning \
  --suppress-tags "$lintian_allowed" "${debs[@]}"

# The packages are installed system-wide: one check at a time on a machine, so
# that another checkout's run neither removes them under this one nor meets them.
exec 9>/run/lock/varo-tlxconverter-check-package.lock
flock 9

work=$(mktemp -d)
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -y -q -o DPkg::Lock::Timeout=300)
installed() {
  dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -q "install ok installed"
}
remove_packages() {
  "${apt[@]}" purge "${packages[@]}" >/dev/null || echo "could not remove ${packages[*]}" >&2
  rm -rf "$work"
}
for package in "${packages[@]}"; do
  if installed "$package"; then
    echo "note: $package was installed already; it is replaced now and removed at the end" >&2
  fi
done
trap remove_packages EXIT

# An upgrade from 1.0.0, which was one package named as the tool's is now: its
# header (the one file it shares with the new packages) moves to the -dev one.
old=$work/varo-tlxconverter-1.0.0
mkdir -p "$old/DEBIAN" "$old/usr/include"
cp "$source_dir/include/Varo_TlxConverter.h" "$old/usr/include/"
printf '%s\n' "Package: varo-tlxconverter" "Version: 1.0.0" "Architecture: $(dpkg --print-architecture)" \
  "Maintainer: Varo_TlxConverter authors <maintainers@varo-tlxconverter.example>" \
  "Description: stand-in for the single package of 1.0.0" > "$old/DEBIAN/control"
dpkg-deb --build --root-owner-group "$old" "$work/old.deb" >/dev/null
dpkg -i "$work/old.deb" >/dev/null
"${apt[@]}" install --no-install-recommends "${debs[@]}" >/dev/null
owner=$(dpkg-query -S /usr/include/Varo_TlxConverter.h)
[ "$owner" = "libvaro-tlxconverter-dev: /usr/include/Varo_TlxConverter.h" ] || {
  echo "after an upgrade from 1.0.0 the header belongs to: $owner" >&2
  exit 1
}
"${apt[@]}" purge "${packages[@]}" >/dev/null

"${apt[@]}" install --no-install-recommends "${debs[@]}"

# The copyright files in Debian's machine-readable format, as Debian's parser
# reads them: every licence named has its text.
for package in "${packages[@]}"; do
  /usr/bin/python3 - "/usr/share/doc/$package/copyright" <<'EOF'
import sys
from debian.copyright import Copyright, FilesParagraph, LicenseParagraph
with open(sys.argv[1], encoding="utf-8") as stream:
    copyright = Copyright(stream, strict=True)
texts = {p.license.synopsis for p in copyright.all_paragraphs()
         if isinstance(p, LicenseParagraph) and p.license.text}
for files in copyright.all_files_paragraphs():
    if not files.license.text and files.license.synopsis not in texts:
        sys.exit(f"{sys.argv[1]}: no text of the licence {files.license.synopsis}")
EOF
done

# The library is in ld.so's cache, which the trigger renewed (/lib is /usr/lib
# on a merged system), and the tool runs on it, not on a build's.
library=/usr/lib/$multiarch/libVaro_TlxConverter.so.1
ldconfig -p | grep -Eq "libVaro_TlxConverter\.so\.1 .*=> (/usr)?/lib/$multiarch/libVaro_TlxConverter\.so\.1$" || {
  echo "ld.so's cache does not hold the installed library" >&2
  exit 1
}
tlx=/usr/bin/tlx
loaded=$(ldd "$tlx" | sed -n 's/^[[:space:]]*libVaro_TlxConverter\.so\.1 => \([^ ]*\) .*/\1/p')
if [ -z "$loaded" ] || [ "$(realpath "$loaded")" != "$(realpath "$library")" ]; then
  echo "$tlx does not load the library of the package:" >&2
  ldd "$tlx" >&2
  exit 1
fi
"$tlx" --version
"$tlx" demo "$work/demo" --quiet
for produced in demo.tlx demo.png; do
  [ -s "$work/demo/$produced" ] || { echo "tlx demo wrote no $produced" >&2; exit 1; }
done
zcat /usr/share/man/man1/tlx.1.gz | grep -q '^\.TH TLX 1' || { echo "the manual page of tlx is no page" >&2; exit 1; }
cmake -DSOURCE_DIR="$source_dir" -DWORK_DIR="$work/consumer" -DINSTALLED_PREFIX=/usr \
  -P "$source_dir/tests/consumer/RunConsumerTest.cmake"

# The -dev package's examples build against it alone, as its README says, and
# the reader reads what the host wrote.
examples=/usr/share/doc/libvaro-tlxconverter-dev/examples
if [ -f "$examples/c_host.c" ]; then
  mkdir -p "$work/examples"
  for example in c_host c_reader; do
    # shellcheck disable=SC2046 # pkg-config's words are separate arguments
    cc -o "$work/examples/$example" "$examples/$example.c" $(pkg-config --cflags --libs Varo_TlxConverter) -lpthread -lm
  done
  "$work/examples/c_host" "$work/examples/hill.tlx" "$work/examples" | tail -1
  "$work/examples/c_reader" "$work/examples/hill.tlx"
fi

# The module from Debian's interpreter in isolated mode (no build tree, no user
# site on its path): a small cloud converted and read back point for point.
if printf '%s\n' "${packages[@]}" | grep -qx python3-varo-tlx; then
  (cd "$work" && /usr/bin/python3 -I - "$work/module.tlx" <<'EOF'
import sys
import numpy
import varo_tlx

assert varo_tlx.__file__.startswith("/usr/lib/python3/dist-packages/"), varo_tlx.__file__
grid = numpy.stack(numpy.meshgrid(numpy.arange(10.0), numpy.arange(10.0), numpy.arange(10.0)), -1)
xyz = grid.reshape(-1, 3) + (100.0, 200.0, 300.0)  # whole numbers: exact in single precision
varo_tlx.convert(sys.argv[1], xyz)
with varo_tlx.open(sys.argv[1]) as tlx:
    assert tlx.points == len(xyz), tlx.points
    records = numpy.concatenate([tlx.read(block) for block in range(len(tlx.blocks))])
read = numpy.stack([records["x"], records["y"], records["z"]], -1).astype(numpy.float64)
assert numpy.array_equal(numpy.unique(read, axis=0), numpy.unique(xyz, axis=0)), "points differ"
print(f"varo_tlx {varo_tlx.__file__}: {len(read)} points written and read back")

# Its command line: two tiles, each converted by a process of its own, and their catalog.
import os, subprocess
folder = os.path.dirname(os.path.abspath(sys.argv[1]))
inputs = []
for number in range(2):
    inputs.append(os.path.join(folder, f"tile{number}.xyz"))
    with open(inputs[-1], "w") as text:
        text.writelines(f"{x + 1000 * number} {y} {z}\n" for x, y, z in xyz)
subprocess.run([sys.executable, "-I", "-m", "varo_tlx", "tiles", *inputs, "-o", os.path.join(folder, "tiles"),
                "--grid", "1000", "--quiet"], check=True)
catalog = varo_tlx.open_catalog(os.path.join(folder, "tiles"))
assert [entry.name for entry in catalog] == ["tile_0_0", "tile_1_0"], catalog
assert catalog.points == 2 * len(xyz), catalog.points
print(f"python3 -m varo_tlx tiles: {len(catalog)} tiles of {catalog.points} points and their catalog")
EOF
  )
fi

trap - EXIT
remove_packages
for package in "${packages[@]}"; do
  if installed "$package"; then
    echo "$package is still installed after its removal" >&2
    exit 1
  fi
done
if [ -e "$tlx" ] || ldconfig -p | grep -q libVaro_TlxConverter; then
  echo "the packages left $tlx or the library behind" >&2
  exit 1
fi
# The module was imported as root above, which writes byte code beside it.
if [ -e /usr/lib/python3/dist-packages/varo_tlx ]; then
  echo "the packages left /usr/lib/python3/dist-packages/varo_tlx behind" >&2
  exit 1
fi
echo "check-package: ${packages[*]} pass lintian, install, work and uninstall"
