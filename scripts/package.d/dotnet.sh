#!/usr/bin/env bash
# The NuGet package Tarvo, by dotnet pack: Tarvo.dll for net8.0 and
# netstandard2.0, libtarvo-0.so.0 and libnubo-0.so.0 from the Linux build
# in build/ (or $TARVO_BUILD_DIR) and the DLLs from the Windows cross-build
# that scripts/test-windows left in build-windows/ (or
# $TARVO_WINDOWS_BUILD_DIR). Written to build-package-dotnet/packages/, then
# checked as a new user would take it: a fresh console program in a
# temporary folder adds it from that folder (dotnet add package Tarvo
# --source DIR), is built and runs against the stand-in, with no
# LD_LIBRARY_PATH and nothing installed; then, published for win-x64
# (self-contained), it runs under Wine against tarvo-sim.exe.
# Run by scripts/package --dotnet.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1

command -v dotnet > /dev/null || {
  echo "scripts/package --dotnet: the .NET SDK (dotnet) is not installed; it comes preinstalled on the build machines" >&2
  exit 2
}
# shellcheck source=scripts/setup
source scripts/setup
tarvo_setup unzip wine wine64

linux=${TARVO_BUILD_DIR:-build}
windows=${TARVO_WINDOWS_BUILD_DIR:-build-windows}
for b in "$linux" "$windows"; do
  [ -f "$b/CMakeCache.txt" ] || { echo "scripts/package --dotnet: no build in $b/ (scripts/test makes both)" >&2; exit 2; }
done
[ -f "$windows/bin/libtarvo-0.dll" ] || { echo "scripts/package --dotnet: no libtarvo-0.dll in $windows/bin/; run scripts/test-windows first" >&2; exit 2; }
cmake --build "$linux" -j "$(tarvo_jobs)" --target tarvo nubo tarvo-sim > /dev/null

out=$PWD/build-package-dotnet
work=$out/work
rm -rf "$out"
mkdir -p "$work/linux" "$work/windows" "$out/packages"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$linux/CMakeCache.txt")

echo "== NuGet package Tarvo $version, in $out/packages/"
# The installed libraries: stripped, and finding each other beside them.
for component in nubo tarvo; do
  cmake --install "$linux" --prefix "$work/linux-root" --component "$component" --strip > /dev/null
done
cp -L "$(find "$work/linux-root" -name libtarvo-0.so.0)" "$(find "$work/linux-root" -name libnubo-0.so.0)" "$work/linux/"
# The DLLs, with any compiler runtime DLL they still import.
cp "$windows"/bin/libtarvo-0.dll "$windows"/bin/libnubo-0.dll "$work/windows/"
objdump=$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$windows/CMakeCache.txt")
for dll in $("${objdump:-x86_64-w64-mingw32-objdump}" -p "$work"/windows/*.dll | sed -n 's/^\s*DLL Name: //p' | sort -u); do
  case "$dll" in
    libstdc++-6.dll|libgcc_s_seh-1.dll|libwinpthread-1.dll) cp "$windows/bin/$dll" "$work/windows/" ;;
  esac
done
strip=$(sed -n 's/^CMAKE_STRIP:[A-Z]*=//p' "$windows/CMakeCache.txt")
"${strip:-x86_64-w64-mingw32-strip}" --strip-unneeded "$work"/windows/*.dll
dotnet pack dotnet/Tarvo -c Release --nologo -v:quiet -o "$out/packages" \
  -p:TarvoArtifacts="$work/sdk" -p:TarvoLinuxNative="$work/linux" -p:TarvoWindowsNative="$work/windows" \
  > "$out/pack.log" || { cat "$out/pack.log"; exit 1; }
nupkg=$out/packages/Tarvo.$version.nupkg
listing=$(unzip -l "$nupkg")
for f in lib/net8.0/Tarvo.dll lib/net8.0/Tarvo.xml lib/netstandard2.0/Tarvo.dll lib/netstandard2.0/Tarvo.xml \
         runtimes/linux-x64/native/libtarvo-0.so.0 runtimes/linux-x64/native/libnubo-0.so.0 \
         runtimes/win-x64/native/libtarvo-0.dll runtimes/win-x64/native/libnubo-0.dll README.md; do
  grep -q " $f\$" <<< "$listing" || { echo "missing from $nupkg: $f"; exit 1; }
done
nuspec=$(unzip -p "$nupkg" Tarvo.nuspec)
for field in "<version>$version</version>" '<license type="expression">MIT</license>' '<repository type="git" url="' \
             '<readme>README.md</readme>'; do
  grep -qF "$field" <<< "$nuspec" || { echo "Tarvo.nuspec lacks $field"; exit 1; }
done
echo "$nupkg"
awk '$4 ~ /^(lib\/.*\.dll|runtimes\/.*)$/ { print "    " $4 " (" $1 " bytes)" }' <<< "$listing"

# A user's program, made from nothing but the package; a NuGet cache of its
# own, so that no earlier build of the same version stands in for this one.
consumer=$work/consumer
mkdir -p "$consumer"
export NUGET_PACKAGES=$work/nuget-cache
cat > "$consumer/consumer.csproj" <<'EOF'
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <TargetFramework>net10.0</TargetFramework>
    <Nullable>enable</Nullable>
    <TreatWarningsAsErrors>true</TreatWarningsAsErrors>
  </PropertyGroup>
</Project>
EOF
cat > "$consumer/Program.cs" <<'EOF'
using System;
using Tarvo;

using (Connection xp = Connection.Local(args[0], TimeSpan.FromSeconds(10)))
using (Getter batch = xp.CreateGetter())
{
    StringEntry tail = batch.AddString("sim/aircraft/view/acf_tailnum", 40);
    batch.Execute();
    try
    {
        xp.GetInt("sim/no/such/dataref");
    }
    catch (TarvoProtocolException e)
    {
        Console.WriteLine("refused: " + e.Result);
    }
    Console.WriteLine("tail number " + tail.Value + ", versions " + xp.GetVersions());
}
EOF
echo "== a new console program takes the package from $out/packages/"
(cd "$consumer" && dotnet add package Tarvo --version "$version" --source "$out/packages" > "$work/add.log") \
  || { cat "$work/add.log"; exit 1; }
dotnet build "$consumer" -c Release --nologo -v:quiet > "$work/consumer-build.log" || { cat "$work/consumer-build.log"; exit 1; }
dotnet publish "$consumer" -c Release -r win-x64 --self-contained --nologo -v:quiet -o "$work/consumer-win" \
  > "$work/consumer-publish.log" || { cat "$work/consumer-publish.log"; exit 1; }

# Inside a network namespace of its own where the machine allows, so that
# the stand-in's ports meet nobody else's.
isolated() {
  if [ "$(id -u)" = 0 ] && unshare -n true 2> /dev/null; then
    unshare -n bash -c 'ip link set lo up && "$@"' isolated "$@"
  else
    "$@"
  fi
}

# run WRAP SIM CHANNEL LOG PROGRAM: the stand-in on CHANNEL (no TCP), then
# PROGRAM against it, both through WRAP (empty, or wine), whose output must
# name the stand-in's tail number and the refusal.
run() {
  local wrap=$1 sim=$2 channel=$3 log=$4 program=$5
  $wrap "$sim" --no-tcp --channel "$channel" < /dev/null > "$log" 2>&1 &
  local pid=$!
  for _ in $(seq 600); do grep -q serving "$log" && break; sleep 0.1; done
  grep -q serving "$log" || { cat "$log"; kill "$pid"; exit 1; }
  local output status=0
  output=$($wrap "$program" "$channel" 2>&1) || status=$?
  kill "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  echo "$output" | sed 's/^/    /'
  [ "$status" = 0 ] && grep -q "tail number N172SP" <<< "$output" && grep -q "refused: UnknownDataref" <<< "$output"
}
export -f run

echo "== ... and runs on Linux, with no LD_LIBRARY_PATH"
isolated env -u LD_LIBRARY_PATH bash -c 'run "" "$1" "tarvo-nuget-$$" "$2" "$3"' _ \
  "$linux/src/sim/tarvo-sim" "$work/sim.log" "$consumer/bin/Release/net10.0/consumer"
for f in libtarvo-0.so.0 libnubo-0.so.0; do
  [ -f "$consumer/bin/Release/net10.0/runtimes/linux-x64/native/$f" ] || { echo "the build left out $f"; exit 1; }
done

echo "== ... and, published for win-x64 (self-contained), under Wine"
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
# Wine's own mscoree must stay: it is what loads the runtime's IL-only assemblies.
export WINEDLLOVERRIDES="mshtml="
unset WINEPATH
mkdir -p "$WINEPREFIX"
wineboot -i > /dev/null 2>&1 || true
status=0
isolated bash -c 'run wine "$1" "tarvo-nuget-win-$$" "$2" "$3"' _ \
  "$(cd "$windows/bin" && pwd)/tarvo-sim.exe" "$work/sim-win.log" "$work/consumer-win/consumer.exe" || status=$?
wineserver -k > /dev/null 2>&1 || true
[ "$status" = 0 ] || { echo "the published program failed under Wine"; exit 1; }
echo "== NuGet package: passed"
