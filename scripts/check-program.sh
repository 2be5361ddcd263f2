#!/usr/bin/env bash
# Starts Palomex as a user gets it: the program folder that `make run` installs, from the given
# build, started through its launcher in a scratch home without a display, so that it serves its
# page to a browser. It must serve the page, answer a command and quit when asked.
set -euo pipefail
build="$(realpath "${1:?usage: check-program.sh BUILD-DIR}")"
here="$(dirname "$(realpath "$0")")"
home="$(mktemp -d)"
pid=""
finish() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap finish EXIT
fail() {
  echo "check-program: $*" >&2
  echo "--- what the program wrote to standard error:" >&2
  cat "$home/err" >&2 2>/dev/null || true
  exit 1
}

program="$(HOME="$home" "$here/install-program.sh" "$build")"
env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$program" >"$home/out" 2>"$home/err" &
pid=$!

address=""
for _ in $(seq 600); do
  address="$(sed -n 's/^Palomex is running at //p' "$home/out")"
  [ -n "$address" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before it served its page"
  sleep 0.1
done
[ -n "$address" ] || fail "the program did not say where it serves its page within 60 s"
origin="${address%%/\?*}"
token="${address##*token=}"

curl -fsS --max-time 20 "$address" | grep -q '<div id="app"' || fail "$address did not serve the page"
settings="$(curl -fsS --max-time 20 -X POST -H "X-Palomex-Token: $token" -H 'Content-Type: application/json' \
  -d '{}' "$origin/invoke/config_get")" || fail "config_get was not answered"
case "$settings" in
  '{"serviceId":'*) ;;
  *) fail "config_get answered $settings" ;;
esac
curl -fsS --max-time 20 -X POST -H "X-Palomex-Token: $token" -H 'Content-Type: application/json' \
  -d '{}' "$origin/invoke/quit_app" >/dev/null || fail "quit_app was not answered"
for _ in $(seq 200); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || fail "the program quit with status $?"
    pid=""
    echo "check-program: $program served its page, answered config_get and quit"
    exit 0
  fi
  sleep 0.1
done
fail "the program was still running 20 s after quit_app"
