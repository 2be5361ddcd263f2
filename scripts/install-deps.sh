#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Palomex needs.
# Idempotent: packages already present are left alone, so a second run costs one dpkg query.
set -euo pipefail

packages=(
  # build (compiles go through ccache when it is present; clang-format checks the sources)
  build-essential cmake ninja-build pkg-config ccache clang-format
  # libraries
  nlohmann-json3-dev libcpp-httplib-dev libasio-dev libcurl4-openssl-dev libfmt-dev
  libhowardhinnant-date-dev libsecret-1-dev libnotify-dev libssl-dev libturbojpeg0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the desktop window shell
  libwebkit2gtk-4.1-dev
  # tools the application starts
  libimage-exiftool-perl ffmpeg python3 xdg-utils udisks2
  libimobiledevice-utils python3-imobiledevice
  # test-only: a real Secret Service on a private session bus
  dbus gnome-keyring libglib2.0-bin
  # test-only: the desktop shell's window on a virtual display, measured and photographed
  xvfb xauth x11-utils imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
