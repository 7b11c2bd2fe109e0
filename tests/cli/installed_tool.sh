#!/usr/bin/env bash
# installed_tool.sh BUILD_DIR SCRATCH_DIR
# The installed tool must start from its prefix with no help from the
# environment: it finds libtarvo and libnubo beside it.
set -euo pipefail
build=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" > "$scratch/install.log"
env -u LD_LIBRARY_PATH "$scratch/prefix/bin/tarvo" --help > "$scratch/help.txt"
grep -q "Exit codes:" "$scratch/help.txt"
