#!/usr/bin/env bash
# Cross-builds the Windows platform layer with mingw-w64 into build/windows and runs its tests under
# Wine, headless: a private Xvfb for the windows, a throwaway Wine prefix, and a Wine server that
# ends with the script. Installs what it needs first (Debian 12, as root or with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine64 googletest cmake ninja-build xvfb xauth

# Debian keeps Wine's 64-bit loader and server out of PATH.
wine_dir=/usr/lib/wine
wine64="$wine_dir/wine64"
wineserver="$wine_dir/wineserver"
[ -x "$wine64" ] || { echo "no wine64 loader in $wine_dir" >&2; exit 1; }

build=build/windows
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

scratch=$(mktemp -d /tmp/lumo-windows-layer.XXXXXX)
xvfb_pid=""
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all
# No crash dialog (a crash exits with code 5), no menu entries, no Mono or Gecko install prompts.
export WINEDLLOVERRIDES="winedbg.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display of our own; Xvfb writes its number once it accepts clients.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$scratch/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display <"$scratch/display"
export DISPLAY=":$display"

# Nothing of the prefix lands in the real home folder, nor the server's socket folder in /tmp.
mkdir -p "$scratch/home" "$scratch/tmp"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export TMPDIR="$scratch/tmp"

# A persistent server, started with its output on /dev/null so that no test waits for it or
# inherits its pipes; then the prefix is made once. The cleanup ends both.
mkdir -p "$WINEPREFIX"
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine64" wineboot --init </dev/null >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
