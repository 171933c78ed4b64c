#!/usr/bin/env bash
# Builds and starts Lumo lumo on a fresh Debian machine (installs what it needs first).
# Without a display it runs inside a virtual X server (Xvfb) with a window manager.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target lumo
program=build/release/src/main/lumo
# Without a session bus GLib would start one of its own, and the accessibility bus with it, both
# outliving the program: it gets a bus that ends with it.
bus=()
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  bus=(dbus-run-session --)
fi
if [ -n "${DISPLAY:-}" ]; then
  exec "${bus[@]}" "$program"
fi
# The window manager goes with the X server when the program ends.
exec xvfb-run -a -s "-screen 0 1280x1024x24" "${bus[@]}" sh -c 'openbox --sm-disable & exec "$0"' "$program"
