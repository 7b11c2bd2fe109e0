#!/usr/bin/env bash
# The Python wheels, each carrying libtarvo-0 and libnubo-0 inside the
# package, written to build-wheel/packages/:
#   tarvo-VERSION-cp311-abi3-linux_x86_64.whl  from the Release build that
#       scripts/package left in build-package/ (or $TARVO_PACKAGE_BUILD_DIR),
#       the libraries finding each other through a RUNPATH of $ORIGIN, with
#       the package's compiled calls for Python 3.11 and later;
#   tarvo-VERSION-py3-none-linux_x86_64.whl    the same without the
#       compiled calls, for Python 3.8 to 3.10 (pip takes the abi3 wheel
#       where it can);
#   tarvo-VERSION-py3-none-win_amd64.whl       from the cross-build that
#       scripts/test-windows left in build-windows/ (or
#       $TARVO_WINDOWS_BUILD_DIR), without compiled calls: this machine has
#       no Windows Python to build them against.
# The Linux wheels are then installed into fresh venvs of Debian's python3,
# from the files alone (no index, no TARVO_LIBRARY), and the package's tests
# run there against the stand-in. This machine has no Windows Python: the
# Windows wheel is checked by its file list, and by the DLLs' import and
# export tables. Run by scripts/package --python.
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck source=scripts/setup
source scripts/setup
tarvo_setup python3 python3-dev python3-build python3-wheel python3-venv python3-pytest patchelf binutils \
  binutils-mingw-w64-x86-64 unzip

# Debian's interpreter, which a version manager may put behind its own on PATH.
python=/usr/bin/python3
linux=${TARVO_PACKAGE_BUILD_DIR:-build-package}
windows=${TARVO_WINDOWS_BUILD_DIR:-build-windows}
for build in "$linux" "$windows"; do
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "scripts/package --python: no build in $build/; run scripts/package and scripts/test-windows first" >&2
    exit 2
  fi
done
cached() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
version=$(cached "$linux" CMAKE_PROJECT_VERSION)
[ "$(cached "$windows" CMAKE_PROJECT_VERSION)" = "$version" ] ||
  { echo "the builds in $linux/ and $windows/ are of different versions" >&2; exit 1; }
work=$PWD/build-wheel
rm -rf "$work"
mkdir -p "$work/packages"
log=$work/build.log
fail() { echo "$*" >&2; exit 1; }

# The libraries as a user gets them, installed from a build into PREFIX.
install_libraries() { # BUILD PREFIX
  local c
  for c in nubo tarvo; do cmake --install "$1" --prefix "$2" --component "$c" --strip >> "$log"; done
}

# The package's sources, its version as the build wrote it, and the
# libraries, laid out for setuptools, then built into a wheel for TAG
# (python-abi-platform): with the compiled calls where the abi is abi3.
wheel() { # TAG LIBRARY...
  local tag=$1 python_tag=${1%%-*} platform=${1##*-} stage=$work/$1/python
  shift
  mkdir -p "$stage/tarvo"
  cp python/pyproject.toml python/setup.py python/MANIFEST.in python/README.md python/version.py.in LICENSE "$stage/"
  cp python/tarvo/*.py python/tarvo/*.pyi python/tarvo/py.typed "$stage/tarvo/"
  cp "$linux/python/_version.py" "$stage/tarvo/"
  cp -L "$@" "$stage/tarvo/"
  local compiled=()
  if [[ $tag == *-abi3-* ]]; then
    cp python/tarvo/_speedups.c "$stage/tarvo/"
    compiled=(tarvo/_speedups.abi3.so)
    printf '[bdist_wheel]\npy_limited_api = %s\nplat_name = %s\n' "$python_tag" "$platform" > "$stage/setup.cfg"
  else
    # ctypes alone: any Python 3, this platform only.
    printf '[bdist_wheel]\npython_tag = py3\nplat_name = %s\n' "$platform" > "$stage/setup.cfg"
  fi
  (cd "$stage" && "$python" -m build --wheel --no-isolation --outdir "$work/packages" .) >> "$log" 2>&1 ||
    fail "building the $tag wheel failed; see $log"
  local built=$work/packages/tarvo-$version-$tag.whl
  [ -f "$built" ] || fail "no $built"
  # Exactly the package's modules, its version, its libraries, the compiled
  # calls where they belong, and the metadata; nothing of the build.
  local names expected
  names=$(cd "$stage" && ls tarvo/*.py tarvo/*.pyi tarvo/py.typed && for f in "$@"; do echo "tarvo/${f##*/}"; done &&
    for f in "${compiled[@]}"; do echo "$f"; done)
  expected=$( (echo "$names"; for f in LICENSE METADATA RECORD WHEEL top_level.txt; do
    echo "tarvo-$version.dist-info/$f"; done) | sort)
  diff -u <(echo "$expected") <(unzip -Z1 "$built" | sort) >&2 || fail "$built holds other files than these"
  # Here-strings, not pipes: grep -q stopping early would fail the pipe.
  grep -qx "Tag: $tag" <<< "$(unzip -p "$built" "tarvo-$version.dist-info/WHEEL")" ||
    fail "$built is not tagged $tag"
  grep -qx "Version: $version" <<< "$(unzip -p "$built" "tarvo-$version.dist-info/METADATA")" ||
    fail "$built is not version $version"
  if [ ${#compiled[@]} -gt 0 ]; then
    # The compiled calls use the library the package loads: they link
    # against none of the project's, nor against libpython.
    unzip -p "$built" "${compiled[0]}" > "$work/$tag/speedups.so"
    local needed
    needed=$(readelf -d "$work/$tag/speedups.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    grep -qE 'tarvo|nubo|python' <<< "$needed" && fail "${compiled[0]} links against: $needed"
  fi
  echo "$built"
}

echo "== Linux wheel, from $linux/"
prefix=$work/linux/prefix
install_libraries "$linux" "$prefix"
tarvo_so=$(find "$prefix" -name libtarvo-0.so.0)
nubo_so=$(find "$prefix" -name libnubo-0.so.0)
libs=$work/linux/libraries
mkdir -p "$libs"
cp -L "$tarvo_so" "$nubo_so" "$libs/"
# libtarvo-0 finds libnubo-0 in its own folder, wherever the package lies.
patchelf --set-rpath '$ORIGIN' "$libs/libtarvo-0.so.0"
grep -q 'RUNPATH.*\[\$ORIGIN\]' <<< "$(readelf -d "$libs/libtarvo-0.so.0")" || fail "libtarvo-0.so.0 has no RUNPATH \$ORIGIN"
grep -qE 'RPATH|RUNPATH' <<< "$(readelf -d "$libs/libnubo-0.so.0")" && fail "libnubo-0.so.0 has a search path"
wheel cp311-abi3-linux_x86_64 "$libs/libtarvo-0.so.0" "$libs/libnubo-0.so.0"
pure_wheel=$(wheel py3-none-linux_x86_64 "$libs/libtarvo-0.so.0" "$libs/libnubo-0.so.0")

# What the libraries need of the system, which python/README.md states.
newest() { objdump -T "$libs"/*.so.0 | grep -oE "\b$1_[0-9.]+" | sort -uV | tail -1; }
glibc=$(newest GLIBC)
glibcxx=$(newest GLIBCXX)
echo "    needs ${glibc/_/ } and ${glibcxx/_/ }"
for need in "$glibc" "$glibcxx"; do
  grep -q "$need" python/README.md || fail "python/README.md does not say that the wheel needs $need"
done

echo "== Windows wheel, from $windows/"
prefix=$work/win_amd64/prefix
install_libraries "$windows" "$prefix"
dlls=("$prefix/bin/libtarvo-0.dll" "$prefix/bin/libnubo-0.dll")
objdump=$(cached "$windows" CMAKE_OBJDUMP)
[ -x "$objdump" ] || objdump=x86_64-w64-mingw32-objdump
# Each DLL imports only the other and what every Windows has: no compiler
# runtime that the wheel would lack.
for dll in "${dlls[@]}"; do
  "$objdump" -p "$dll" > "$dll.txt"
  for imported in $(sed -n 's/^[[:space:]]*DLL Name: //p' "$dll.txt"); do
    case ${imported,,} in
      libnubo-0.dll|kernel32.dll|ws2_32.dll|advapi32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*.dll|user32.dll|ntdll.dll) ;;
      *) fail "${dll##*/} imports $imported, which neither the wheel nor Windows has" ;;
    esac
  done
done
grep -q "DLL Name: libnubo-0.dll" "${dlls[0]}.txt" || fail "libtarvo-0.dll does not import libnubo-0.dll"
# Every function the package binds is exported: a DLL that lacks one would
# be refused at import.
sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "${dlls[0]}.txt" | grep -oE '\] tarvo_\w+$' |
  sed 's/^\] //' | sort > "$work/win_amd64/exports"
"$python" -c 'import sys; sys.path.insert(0, "python"); from tarvo._library import PROTOTYPES; print(*sorted(PROTOTYPES), sep="\n")' \
  > "$work/win_amd64/bound"
missing=$(comm -23 "$work/win_amd64/bound" "$work/win_amd64/exports")
[ -z "$missing" ] || fail "libtarvo-0.dll does not export: $missing"
wheel py3-none-win_amd64 "${dlls[@]}"

TARVO_SIM=$(cd "$linux" && pwd)/src/sim/tarvo-sim
[ -x "$TARVO_SIM" ] || fail "no stand-in in $linux/ to test against"
export TARVO_SIM
unset TARVO_LIBRARY PYTHONPATH LD_LIBRARY_PATH
tests=$PWD/tests/python

# A fresh venv of Debian's python3 with the package pip chooses from WHAT
# (pip's arguments), which must make its calls the CALLS way (compiled or
# ctypes); the package's tests then run there. Its own site folder comes
# first, and the system's only lends pytest. No TARVO_LIBRARY and no
# PYTHONPATH: the package and the libraries can only be the wheel's.
venv_test() { # NAME CALLS WHAT...
  local venv=$work/$1 calls=$2 site
  shift 2
  "$python" -m venv --system-site-packages "$venv"
  "$venv/bin/python" -m pip install --no-index --disable-pip-version-check --quiet "$@"
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  [ "$("$venv/bin/python" -c 'import tarvo; print(tarvo.__version__)')" = "$version" ] ||
    fail "the installed package does not say it is $version"
  # Run from an empty folder, so that nothing beside it can be imported.
  mkdir -p "$venv-tests"
  (cd "$venv-tests" && "$venv/bin/python" - "$site" "$calls" <<'EOF'
import sys, tarvo, pathlib
from tarvo import _calls, _library
site = pathlib.Path(sys.argv[1]).resolve()
here = pathlib.Path(tarvo.__file__).resolve().parent
assert here == site / "tarvo", f"tarvo imported from {here}, not from the venv"
assert pathlib.Path(tarvo.library_path()).resolve() == here / "libtarvo-0.so.0", tarvo.library_path()
# Every tarvo and nubo library in the process is the wheel's.
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "libtarvo" in line or "libnubo" in line}
assert mapped == {str(here / "libtarvo-0.so.0"), str(here / "libnubo-0.so.0")}, mapped
compiled = _calls.of(_library.load()).compiled
assert compiled == (sys.argv[2] == "compiled"), f"compiled calls in use: {compiled}"
if compiled:
    assert pathlib.Path(_calls._speedups.__file__).resolve() == here / "_speedups.abi3.so", _calls._speedups.__file__
EOF
  ) || fail "the venv does not use the wheel's package, libraries and $calls calls"
  (cd "$venv-tests" && TARVO_TEST_CALLS=$calls "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    --basetemp="$venv-tests/tmp" "$tests/test_single.py" "$tests/test_errors.py" "$tests/test_values.py" \
    "$tests/test_batch.py" "$tests/test_threads.py" "$tests/test_lock.py" "$tests/test_calls.py" \
    "$tests/test_default.py") ||
    fail "the package's tests failed in the venv"
}

echo "== the Linux wheels in fresh venvs"
# From the folder of all three wheels pip takes the abi3 one for Debian's
# python3 (3.11 from bookworm on); the pure one is installed by its file.
venv_test venv compiled --find-links "$work/packages" "tarvo==$version"
venv_test venv-pure ctypes "$pure_wheel"
echo "== Python wheels: passed"
