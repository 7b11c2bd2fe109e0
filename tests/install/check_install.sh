#!/usr/bin/env bash
# check_install.sh BUILD_DIR CONSUMER_SOURCE SCRATCH_DIR
set -euo pipefail
build=$1 source=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"

for f in include/tarvo/XPlane.h include/tarvo/MultiBuffer.h include/tarvo/Protocol.h \
         include/nubo/io/DataStream.h lib/libtarvo-0.so.0 lib/libnubo-0.so.0 \
         lib/cmake/tarvo/tarvoConfig.cmake lib/pkgconfig/tarvo.pc; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
soname=$(objdump -p "$prefix/lib/libtarvo-0.so" | awk '/SONAME/ {print $2}')
[ "$soname" = "libtarvo-0.so.0" ] || { echo "unexpected SONAME: $soname"; exit 1; }

echo "== find_package(tarvo)"
cmake -S "$source" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="${CONSUMER_FLAGS:-}" > "$scratch/configure.log"
cmake --build "$scratch/cmake-build" > "$scratch/build.log"
LD_LIBRARY_PATH="$prefix/lib" "$scratch/cmake-build/consumer"

echo "== pkg-config tarvo"
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++17 ${CONSUMER_FLAGS:-} "$source/main.cpp" -o "$scratch/consumer-pc" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs tarvo)
LD_LIBRARY_PATH="$prefix/lib" "$scratch/consumer-pc"
