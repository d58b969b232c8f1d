#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Halvenor Desktop need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsoup-3.0-dev glib-networking libssl-dev libarchive-dev libbrotli-dev brotli libpng-dev
  nlohmann-json3-dev libicu-dev libxml2-dev libpcre2-dev ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  minisign libarchive-tools openssl python3 python3-dbus python3-gi curl libx11-dev
  xvfb xauth dbus dbus-x11 at-spi2-core x11-utils imagemagick openbox xdotool
  clang libclang-rt-14-dev gsettings-desktop-schemas
  xdg-utils desktop-file-utils libglib2.0-bin
  iproute2 util-linux
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
