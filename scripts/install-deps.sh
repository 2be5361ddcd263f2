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
  libgtest-dev libgmock-dev libbenchmark-dev libarchive-dev libplist-dev libglib2.0-dev
  # the desktop window shell, and the X display's focused window and idle time
  libwebkit2gtk-4.1-dev libxcb1-dev libxcb-screensaver0-dev
  # tools the application starts (curl fetches the private Python, procps has /bin/kill)
  libimage-exiftool-perl ffmpeg python3 xdg-utils udisks2 curl procps
  libimobiledevice-utils python3-imobiledevice
  # test-only: the Lightroom plug-in run outside Lightroom
  lua5.1
  # test-only: a real Secret Service on a private session bus
  dbus gnome-keyring libglib2.0-bin
  # test-only: the desktop shell's window on a virtual display, measured and photographed
  xvfb xauth x11-utils imagemagick
  # test-only: the page in a real browser, driven by playwright-core
  chromium
)

# What the shipped editing scripts need (bracket fusing, raw developing, tilt and sky), as the
# one list the program checks them by names it.
root="$(cd "$(dirname "$0")/.." && pwd)"
while read -r kind name package _; do
  case "$kind" in
    module|program) packages+=("$package") ;;
  esac
done < "$root/resources/editing-tools.txt"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js builds and tests the page; a machine that has its own Node (with npm) keeps it.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages, exactly as the lock file names them; again only when the lock changed.
frontend="$root/frontend"
stamp="$frontend/node_modules/.palomex-lock.sha256"
want="$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "Installing the page's packages (npm ci)"
  (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
fi
