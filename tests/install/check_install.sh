#!/usr/bin/env bash
# check_install.sh BUILD_DIR TARVO_SOURCE SCRATCH_DIR
# Installs the build into a scratch prefix and builds the consumer against
# it. Then builds tarvo as a static subproject of another project, installs
# that too, and builds the consumer against the static prefix.
set -euo pipefail
build=$1 tarvo=$2 scratch=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$scratch"
mkdir -p "$scratch"

# With TARVO_TOOLCHAIN set the build is a Windows cross-build: DLLs in bin/,
# import libraries in lib/, and the programs run by TARVO_EMULATOR.
cross=()
if [ -n "${TARVO_TOOLCHAIN:-}" ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="$TARVO_TOOLCHAIN")
fi

# run PROGRAM: runs it as an installed user's program would, and checks that
# it was compiled with this release's headers.
run() {
  local program=$1 prefix=$2
  if [ -n "${TARVO_TOOLCHAIN:-}" ]; then
    # DLLs are found beside the program: ours in the shared form (which
    # carry the compiler's runtime inside), and the runtime the consumer
    # itself was linked against.
    local dll
    for dll in "$prefix"/bin/*.dll $("$CXX" -print-file-name=libstdc++-6.dll) \
               $("$CXX" -print-file-name=libgcc_s_seh-1.dll) $("$CXX" -print-file-name=libwinpthread-1.dll); do
      if [ -e "$dll" ]; then cp "$dll" "$(dirname "$program")/"; fi
    done
    "$TARVO_EMULATOR" "$program.exe" | tr -d '\r' > "$program.out"
  else
    LD_LIBRARY_PATH="$prefix/lib" "$program" > "$program.out"
  fi
  cat "$program.out"
  grep -qx "tarvo $TARVO_VERSION" "$program.out"
}

# build_against PREFIX SOURCE BUILD: a CMake project that finds tarvo in PREFIX.
build_against() {
  local prefix=$1 source=$2 dir=$3
  # Under the toolchain, packages are looked for below the prefix only.
  local root=()
  if [ -n "${TARVO_TOOLCHAIN:-}" ]; then root=(-DCMAKE_FIND_ROOT_PATH="$prefix"); fi
  cmake -S "$source" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" "${cross[@]}" "${root[@]}" \
    -DCMAKE_CXX_FLAGS="${CONSUMER_FLAGS:-}" -DCMAKE_C_FLAGS="${CONSUMER_FLAGS:-}" > "$dir.configure.log"
  cmake --build "$dir" -j "${TARVO_JOBS:-2}" > "$dir.build.log"
}

# consume PREFIX NAME: find_package and pkg-config consumers against PREFIX.
consume() {
  local prefix=$1 name=$2
  echo "== $name: find_package(tarvo)"
  build_against "$prefix" "$here/consumer" "$scratch/$name-cmake"
  run "$scratch/$name-cmake/consumer" "$prefix"
  if [ -n "${TARVO_TOOLCHAIN:-}" ]; then return 0; fi

  echo "== $name: pkg-config tarvo"
  local pc=(env PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config)
  [ "$("${pc[@]}" --modversion tarvo)" = "$TARVO_VERSION" ]
  # shellcheck disable=SC2046
  "${CXX:-c++}" -std=c++17 ${CONSUMER_FLAGS:-} "$here/consumer/main.cpp" -o "$scratch/$name-pc" \
    $("${pc[@]}" --cflags --libs --static tarvo)
  run "$scratch/$name-pc" "$prefix"

  echo "== $name: the C headers from a C compiler"
  # shellcheck disable=SC2046
  printf '#include <tarvo/tarvo.h>\n#include <tarvo/Version.h>\nconst char* v = TARVO_VERSION_STRING;\n' |
    "${CC:-cc}" -std=c99 -pedantic -Wall -Werror -fsyntax-only $("${pc[@]}" --cflags tarvo) -x c -
}

require() {
  local prefix=$1 f
  shift
  for f in "$@"; do
    [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
  done
}

# ---- the build under test, shared unless TARVO_SHARED is 0
shared=$scratch/shared
cmake --install "$build" --prefix "$shared" > "$scratch/install.log"
require "$shared" include/tarvo/Version.h include/tarvo/XPlane.h share/doc/tarvo/LICENSE include/tarvo/MultiBuffer.h \
  include/tarvo/Protocol.h include/nubo/io/DataStream.h \
  lib/cmake/tarvo/tarvoConfig.cmake lib/cmake/tarvo/tarvoConfigVersion.cmake lib/pkgconfig/tarvo.pc
if [ "${TARVO_SHARED:-1}" = 0 ]; then
  require "$shared" lib/libtarvo-0.a lib/libnubo-0.a
elif [ -n "${TARVO_TOOLCHAIN:-}" ]; then
  require "$shared" bin/libtarvo-0.dll bin/libnubo-0.dll lib/libtarvo-0.dll.a lib/libnubo-0.dll.a
else
  require "$shared" "lib/libtarvo-0.so.$TARVO_VERSION" "lib/libnubo-0.so.$TARVO_VERSION" \
    lib/libtarvo-0.so.0 lib/libnubo-0.so.0
  soname=$(objdump -p "$shared/lib/libtarvo-0.so" | awk '/SONAME/ {print $2}')
  [ "$soname" = "libtarvo-0.so.0" ] || { echo "unexpected SONAME: $soname"; exit 1; }
fi

echo "== the programs' --version"
for tool in tarvo tarvo-sim; do
  if [ -n "${TARVO_TOOLCHAIN:-}" ] && [ -e "$shared/bin/$tool.exe" ]; then
    said=$("$TARVO_EMULATOR" "$shared/bin/$tool.exe" --version | tr -d '\r')
  elif [ -e "$shared/bin/$tool" ]; then
    said=$("$shared/bin/$tool" --version)
  else
    continue
  fi
  [ "$said" = "$tool $TARVO_VERSION" ] || { echo "$tool --version said: $said"; exit 1; }
done

if [ "${TARVO_MANUALS:-0}" = 1 ]; then
  echo "== manual pages"
  for page in tarvo tarvo-sim; do
    require "$shared" "share/man/man1/$page.1.gz"
    # groff's complaints go to standard error.
    complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$shared/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$complaints" ] || { echo "$page.1: $complaints"; exit 1; }
  done
fi

echo "== find_package(tarvo) refuses another release"
for wanted in 0.1 0.3 1.0; do
  mkdir -p "$scratch/wrong-$wanted"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(wrong NONE)\nfind_package(tarvo %s REQUIRED)\n' \
    "$wanted" > "$scratch/wrong-$wanted/CMakeLists.txt"
  if cmake -S "$scratch/wrong-$wanted" -B "$scratch/wrong-$wanted/build" -DCMAKE_PREFIX_PATH="$shared" \
      > "$scratch/wrong-$wanted.log" 2>&1; then
    echo "find_package(tarvo $wanted) accepted $TARVO_VERSION"; exit 1
  fi
done

consume "$shared" shared

echo "== the installed examples, built against the prefix"
build_against "$shared" "$shared/share/doc/tarvo/examples" "$scratch/examples"

# ---- static libraries, built as a subproject without the tools' packages
echo "== add_subdirectory(tarvo), static"
sub=$scratch/subproject
cmake -S "$here/subproject" -B "$sub" -DTARVO_SOURCE_DIR="$tarvo" "${cross[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DTARVO_INSTALL=ON -DTARVO_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_CXX_FLAGS="${CONSUMER_FLAGS:-}" --no-warn-unused-cli \
  > "$scratch/subproject-configure.log"
cmake --build "$sub" -j "${TARVO_JOBS:-2}" > "$scratch/subproject-build.log"
run "$sub/consumer" "$sub"

static=$scratch/static
cmake --install "$sub" --prefix "$static" > "$scratch/static-install.log"
require "$static" lib/libtarvo-0.a lib/libnubo-0.a include/tarvo/Version.h lib/cmake/tarvo/tarvoConfig.cmake
for f in "$static"/lib/*.so* "$static"/bin/lib*-0.dll; do
  if [ -e "$f" ]; then echo "a shared library in the static install: $f"; exit 1; fi
done
consume "$static" static
