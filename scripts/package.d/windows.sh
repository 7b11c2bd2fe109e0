#!/usr/bin/env bash
# The Windows zip, made from the cross-build that scripts/test-windows left in
# build-windows/ (or $TARVO_WINDOWS_BUILD_DIR): no second cross-build. Written
# to BUILD/packages/, then checked as a new user would take it: unzipped into
# an empty folder, with a fresh Wine prefix and no WINEPATH, a C program is
# built against the unzipped files alone and run, beside the tool, against the
# zip's stand-in over the named pipe and TCP. Run by scripts/package --windows.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=scripts/package.d

# shellcheck source=scripts/setup
source scripts/setup
tarvo_setup windows llvm help2man groff-base unzip

build=${TARVO_WINDOWS_BUILD_DIR:-build-windows}
if [ ! -f "$build/CMakeCache.txt" ] || [ ! -f "$build/bin/libtarvo-0.dll" ]; then
  echo "scripts/package --windows: no cross-build in $build/; run scripts/test-windows first" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cached CMAKE_PROJECT_VERSION)
# The user's C compiler: the build's own MinGW-w64 gcc.
cc=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCCompiler.cmake | head -1)
objdump=$(cached CMAKE_OBJDUMP)
name=tarvo-$version-windows-x86_64
work=$build/zip
zip=$build/packages/$name.zip
rm -rf "$work" "$zip"
mkdir -p "$work" "$build/packages"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WINEPATH

echo "== Windows zip from $build/"
stage=$work/stage/$name
for component in nubo tarvo dev tools; do
  cmake --install "$build" --prefix "$stage" --component "$component" --strip > /dev/null
done
doc=$stage/share/doc/tarvo

# Text files as Windows editors expect them.
crlf() { sed 's/$/\r/'; }

# The flat interface, for compilers that cannot read a MinGW import library:
# a module definition from the DLL's own export table, checked against the
# header in both directions, and an import library in Microsoft's format.
exports=$work/exports
"$objdump" -p "$stage/bin/libtarvo-0.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  grep -oE '\] tarvo_[A-Za-z0-9_]+$' | sed 's/^\] //' | sort > "$exports"
grep -E '^TARVO_C_API' "$stage/include/tarvo/tarvo.h" | sed -E 's/^[^(]*[^A-Za-z0-9_](tarvo_[A-Za-z0-9_]+) *\(.*/\1/' |
  sort > "$work/declared"
if ! diff -u "$work/declared" "$exports"; then
  echo "the DLL's C exports and tarvo.h disagree (- declared only, + exported only)" >&2
  exit 1
fi
def=$stage/lib/libtarvo-0.def
{ echo "LIBRARY libtarvo-0.dll"; echo "EXPORTS"; sed 's/^/    /' "$exports"; } | crlf > "$def"
llvm-dlltool -m i386:x86-64 -d "$def" -D libtarvo-0.dll -l "$stage/lib/libtarvo-0.lib"

# The manuals as text, made from the Windows programs' own --help as on Linux.
mkdir -p "$work/run"
export WINEPREFIX=$build/wineprefix
for program in tarvo tarvo-sim; do
  # help2man runs a program by its name; the Windows one prints CRLF and its
  # full path in the usage line.
  cat > "$work/run/$program" <<EOF
#!/bin/sh
wine "$stage/bin/$program.exe" "\$@" | tr -d '\r' | sed 's/^\(Usage: \).*[\\\\/]$program\.exe/\1$program/'
EOF
  chmod +x "$work/run/$program"
  help2man --no-info --include="man/$program.h2m" --output="$work/$program.1" "$work/run/$program"
  LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou "$work/$program.1" | crlf > "$doc/$program.txt"
  grep -A1 '^SYNOPSIS' "$doc/$program.txt" | grep -q "^ *$program " || { echo "$program.txt: no synopsis" >&2; exit 1; }
done
wineserver -k > /dev/null 2>&1 || true

sed "s/@VERSION@/$version/g" "$here/windows-README.txt" | crlf > "$stage/README.txt"
crlf < LICENSE > "$stage/LICENSE.txt"

(cd "$work/stage" && cmake -E tar cf "$zip" --format=zip "$name")

listing=$(unzip -Z1 "$zip")
for f in README.txt LICENSE.txt bin/libtarvo-0.dll bin/libnubo-0.dll bin/tarvo.exe bin/tarvo-sim.exe \
         lib/libtarvo-0.lib lib/libtarvo-0.def lib/libtarvo-0.dll.a lib/libnubo-0.dll.a \
         include/tarvo/tarvo.h include/tarvo/XPlane.h include/tarvo/Version.h \
         share/doc/tarvo/tarvo.txt share/doc/tarvo/tarvo-sim.txt share/doc/tarvo/examples/flat_example.c; do
  grep -qx "$name/$f" <<< "$listing" || { echo "missing from $zip: $f" >&2; exit 1; }
done
if grep -E '\.(dll)$' <<< "$listing" | grep -vE '/bin/lib(tarvo|nubo)-0\.dll$'; then
  echo "the zip holds DLLs besides the two of its own" >&2
  exit 1
fi
echo "$zip"

echo "== the zip, unzipped into an empty folder with a fresh Wine prefix"
check=$work/check
mkdir -p "$check/unzipped" "$check/app-lib" "$check/app-dll-a"
unzip -q "$zip" -d "$check/unzipped"
root=$check/unzipped/$name
export WINEPREFIX=$check/wineprefix
wineboot -i > /dev/null 2>&1 || true

# The flat example, built against the unzipped files alone: once with the
# Microsoft-format import library, once with the MinGW one, each placed in a
# folder of its own with the two DLLs beside it, as the README says.
example=$root/share/doc/tarvo/examples/flat_example.c
"$cc" -std=c99 -Wall -Werror -I"$root/include" "$example" "$root/lib/libtarvo-0.lib" -o "$check/app-lib/example.exe"
"$cc" -std=c99 -Wall -Werror -I"$root/include" "$example" -L"$root/lib" -ltarvo-0 -o "$check/app-dll-a/example.exe"
for app in "$check/app-lib" "$check/app-dll-a"; do
  cp "$root/bin/libtarvo-0.dll" "$root/bin/libnubo-0.dll" "$app/"
done
imports=$("$objdump" -p "$check/app-lib/example.exe" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
[[ $imports == *libtarvo-0.dll* ]] || { echo "example.exe does not import libtarvo-0.dll: $imports" >&2; exit 1; }

# The stand-in from the zip, on a channel and port of its own; it says where
# it serves on its first line.
channel=tarvo-zip-$$
mkfifo "$check/sim-in"
wine "$root/bin/tarvo-sim.exe" --port 0 --channel "$channel" < "$check/sim-in" > "$check/sim.out" 2>&1 &
sim=$!
exec 3> "$check/sim-in"
stop_sim() {
  echo quit >&3 || true
  exec 3>&-
  wait "$sim" || true
  wineserver -k > /dev/null 2>&1 || true
}
trap stop_sim EXIT
for _ in $(seq 600); do
  grep -q "serving tcp" "$check/sim.out" 2>/dev/null && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
port=$(sed -n 's/.*serving tcp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$check/sim.out" | head -1)
[ -n "$port" ] || { cat "$check/sim.out" >&2; echo "the stand-in did not start" >&2; exit 1; }

run() { # run LABEL COMMAND...: the output without CR, failing as the command does
  local label=$1
  shift
  echo "-- $label"
  "$@" | tr -d '\r' > "$check/run.out" || { cat "$check/run.out" >&2; echo "$label: failed" >&2; exit 1; }
  cat "$check/run.out"
}
for app in "$check/app-lib" "$check/app-dll-a"; do
  run "$(basename "$app"): pipe" wine "$app/example.exe" --channel "$channel"
  run "$(basename "$app"): TCP" wine "$app/example.exe" 127.0.0.1 "$port"
done
tool=$root/bin/tarvo.exe
run "tool: pipe, set" wine "$tool" --channel "$channel" set sim/cockpit/autopilot/altitude 3500
run "tool: TCP, get" wine "$tool" --tcp "127.0.0.1:$port" get sim/cockpit/autopilot/altitude
grep -qx '3500' "$check/run.out" || { echo "the tool over TCP read back no 3500" >&2; exit 1; }
run "tool: pipe, get" wine "$tool" --channel "$channel" get sim/cockpit/autopilot/altitude
grep -qx '3500' "$check/run.out" || { echo "the tool over the pipe read back no 3500" >&2; exit 1; }
echo "== Windows zip: passed"
