#!/usr/bin/env bash
# Installs a built Palomex as the user's program folder "~/.local/opt/palomex": the launcher
# "palomex" and, in "bin/", the program, the scene classifier, their assets and the shipped QC
# scripts. The folder is assembled beside its place and put there with a rename, so a running
# copy never sees half.
set -euo pipefail
build="$(realpath "${1:?usage: install-program.sh BUILD-DIR}")"
here="$(dirname "$(realpath "$0")")"
apps="$HOME/.local/opt"
target="$apps/palomex"
staging="$apps/.palomex.incoming"
mkdir -p "$apps"
rm -rf "$staging" "$target.replaced"
mkdir -p "$staging/bin"
install -m 0755 "$here/palomex-launcher.sh" "$staging/palomex"
install -m 0755 "$build/src/palomex" "$staging/bin/palomex"
install -m 0755 "$build/src/vistrel" "$staging/bin/vistrel"
# The page and the helper scripts, with their links resolved and without the page's build tools.
tar -C "$build/src" -chf - --exclude=node_modules frontend resources | tar -C "$staging/bin" -xf -
# The shipped QC scripts, the Lightroom plug-in and its presets, where the program looks for them
# beside itself.
mkdir -p "$staging/bin/_up_/_up_/scripts"
tar -C "$here" -chf - --exclude=__pycache__ photo-qc | tar -C "$staging/bin/_up_/_up_/scripts" -xf -
if [ -e "$target" ]; then
  mv "$target" "$target.replaced"
fi
mv "$staging" "$target"
rm -rf "$target.replaced"
echo "$target/palomex"
