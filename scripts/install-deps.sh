#!/usr/bin/env bash
# Installs every build, test and run dependency from Debian's packages, or only the packages named as
# arguments. Idempotent; quiet when all is there.
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev
  libicu-dev
  zlib1g-dev libdeflate-dev libbz2-dev libzstd-dev libarchive-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libkeybinder-3.0-dev libx11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev
  librsvg2-bin desktop-file-utils
  xvfb xauth openbox xcompmgr xdotool x11-utils imagemagick dbus-x11 dbus-daemon
  obs-studio obs-plugins
  unzip zip libarchive-tools python3 curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
