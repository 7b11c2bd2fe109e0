#!/usr/bin/env bash
# The Debian packages (libnubo-0-0, libtarvo-0-0, libtarvo-dev, tarvo), built
# in build-package/ into build-package/packages/ and checked: unpacked into a
# scratch root they build a consumer and run the tool, and lintian finds no
# errors. Run by scripts/package.
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck source=scripts/setup
source scripts/setup
tarvo_setup build package docs help2man
tarvo_ccache

jobs=$(tarvo_jobs)
# The maintainer: TARVO_PACKAGE_CONTACT, else whoever made the last commit.
contact=${TARVO_PACKAGE_CONTACT:-$(git log -1 --format='%an <%ae>' 2>/dev/null || true)}
[ -n "$contact" ] || { echo "scripts/package: set TARVO_PACKAGE_CONTACT to 'NAME <ADDRESS>'"; exit 2; }
# Libraries, programs and manual pages only; the packages carry no tests.
parts=(-DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF -DTARVO_BUILD_FUZZ=OFF -DTARVO_BUILD_TOOLS=ON
       -DTARVO_BUILD_DOTNET=OFF)

build=${TARVO_PACKAGE_BUILD_DIR:-build-package}
echo "== Debian packages, built in $build/"
# Installed under /usr the libraries lie where the loader looks: no RUNPATH.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_RPATH=ON -DTARVO_DEBIAN_DOCS=ON -DTARVO_PACKAGE_CONTACT="$contact" \
  -DTARVO_PYTHON_SITE_DIR=lib/python3/dist-packages \
  "${parts[@]}" > "$build.log"
cmake --build "$build" -j "$jobs" >> "$build.log"
# The API reference goes into libtarvo-dev.
cmake --build "$build" --target docs >> "$build.log" 2>&1
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >> "../$build.log")
debs=("$build"/packages/*.deb)
for deb in "${debs[@]}"; do
  echo "$deb"
  dpkg-deb --field "$deb" Package Version Depends | sed 's/^/    /'
done

echo "== unpacked into a scratch root"
root=$build/root
rm -rf "$root"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
libdir=$(find "$root/usr/lib" -name 'libtarvo-0.so.0' -printf '%h\n')
LD_LIBRARY_PATH="$libdir" "$root/usr/bin/tarvo" --help | grep -q "Exit codes:"
version=$(dpkg-deb --field "$build"/packages/tarvo_*.deb Version)
[ "$(LD_LIBRARY_PATH="$libdir" "$root/usr/bin/tarvo" --version)" = "tarvo $version" ]
LD_LIBRARY_PATH="$libdir" "$root/usr/bin/tarvo-sim" --help > /dev/null
grep -q "A first program" "$root/usr/share/doc/libtarvo-dev/html/index.html"
cmake -S tests/install/consumer -B "$build/consumer" -DCMAKE_PREFIX_PATH="$PWD/$root/usr" > "$build/consumer.log"
cmake --build "$build/consumer" >> "$build/consumer.log"
LD_LIBRARY_PATH="$libdir" "$build/consumer/consumer"

echo "== lintian"
# Errors fail; warnings are shown.
lintian --tag-display-limit 0 --fail-on error "${debs[@]}"
echo "== Debian packages: passed"
