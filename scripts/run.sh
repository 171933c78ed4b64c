#!/usr/bin/env bash
# Builds and starts Lumo lumo on a fresh Debian machine (installs what it needs first).
# Without a display it runs inside a virtual X server (Xvfb) with a window manager.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target lumo
if [ -n "${DISPLAY:-}" ]; then
  exec build/release/src/main/lumo
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24" sh -c 'openbox --sm-disable & exec build/release/src/main/lumo'
