#!/usr/bin/env bash
# Builds and runs the whole test suite on a fresh Debian machine (installs what it needs first): the
# Linux build's tests, a short run of the fuzz targets (scripts/fuzz.sh), then the Windows platform
# layer's under Wine (scripts/test-windows-layer.sh).
# LUMO_SANITIZE=1 builds the Linux suite with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize and runs only that.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/test
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_BUILD_BENCH=ON)
if [ "${LUMO_SANITIZE:-0}" = 1 ]; then
  build=build/sanitize
  flags+=(-DLUMO_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
if [ "${LUMO_SANITIZE:-0}" != 1 ]; then
  bash scripts/fuzz.sh 20
  bash scripts/test-windows-layer.sh
fi
