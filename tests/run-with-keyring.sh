#!/usr/bin/env bash
# Runs a test program against a real Secret Service: a private session bus with an unlocked
# keyring in a temporary home, so the user's own keyring is never touched.
set -euo pipefail
if [ -z "${PALOMEX_IN_SESSION:-}" ]; then
  export PALOMEX_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
export PALOMEX_SECRET_SERVICE_TEST=1
"$@"
