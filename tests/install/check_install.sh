#!/usr/bin/env bash
# check_install.sh BUILD_DIR CONSUMER_SOURCE SCRATCH_DIR
set -euo pipefail
build=$1 source=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"

# With TARVO_TOOLCHAIN set the build is a Windows cross-build: DLLs in bin/,
# import libraries in lib/, and the consumer run by TARVO_EMULATOR.
headers="include/tarvo/Version.h include/tarvo/XPlane.h include/tarvo/MultiBuffer.h include/tarvo/Protocol.h include/nubo/io/DataStream.h"
package="lib/cmake/tarvo/tarvoConfig.cmake lib/pkgconfig/tarvo.pc"
if [ -n "${TARVO_TOOLCHAIN:-}" ]; then
  libraries="bin/libtarvo-0.dll bin/libnubo-0.dll lib/libtarvo-0.dll.a lib/libnubo-0.dll.a"
else
  libraries="lib/libtarvo-0.so.$TARVO_VERSION lib/libnubo-0.so.$TARVO_VERSION lib/libtarvo-0.so.0 lib/libnubo-0.so.0"
fi
for f in $headers $libraries $package; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done

echo "== find_package(tarvo) refuses another release"
for wanted in 0.1 0.3 1.0; do
  mkdir -p "$scratch/wrong-$wanted"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(wrong NONE)\nfind_package(tarvo %s REQUIRED)\n' \
    "$wanted" > "$scratch/wrong-$wanted/CMakeLists.txt"
  if cmake -S "$scratch/wrong-$wanted" -B "$scratch/wrong-$wanted/build" -DCMAKE_PREFIX_PATH="$prefix" \
      > "$scratch/wrong-$wanted.log" 2>&1; then
    echo "find_package(tarvo $wanted) accepted $TARVO_VERSION"; exit 1
  fi
done

echo "== find_package(tarvo)"
if [ -n "${TARVO_TOOLCHAIN:-}" ]; then
  cmake -S "$source" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_TOOLCHAIN_FILE="$TARVO_TOOLCHAIN" -DCMAKE_FIND_ROOT_PATH="$prefix" > "$scratch/configure.log"
  cmake --build "$scratch/cmake-build" > "$scratch/build.log"
  # The program finds the DLLs as an installed user's program would: beside it.
  cp "$prefix"/bin/*.dll "$scratch/cmake-build/"
  "$TARVO_EMULATOR" "$scratch/cmake-build/consumer.exe" | tr -d '\r' | tee "$scratch/consumer.out"
  grep -qx "tarvo $TARVO_VERSION" "$scratch/consumer.out"
  exit 0
fi
soname=$(objdump -p "$prefix/lib/libtarvo-0.so" | awk '/SONAME/ {print $2}')
[ "$soname" = "libtarvo-0.so.0" ] || { echo "unexpected SONAME: $soname"; exit 1; }
cmake -S "$source" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="${CONSUMER_FLAGS:-}" > "$scratch/configure.log"
cmake --build "$scratch/cmake-build" > "$scratch/build.log"
LD_LIBRARY_PATH="$prefix/lib" "$scratch/cmake-build/consumer" | tee "$scratch/consumer.out"
grep -qx "tarvo $TARVO_VERSION" "$scratch/consumer.out"

echo "== pkg-config tarvo"
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++17 ${CONSUMER_FLAGS:-} "$source/main.cpp" -o "$scratch/consumer-pc" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs tarvo)
LD_LIBRARY_PATH="$prefix/lib" "$scratch/consumer-pc"
[ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion tarvo)" = "$TARVO_VERSION" ]

echo "== the C headers from a C compiler"
printf '#include <tarvo/tarvo.h>\n#include <tarvo/Version.h>\nconst char* v = TARVO_VERSION_STRING;\n' |
  "${CC:-cc}" -std=c99 -pedantic -Wall -Werror -fsyntax-only -I"$prefix/include" -x c -
