#!/usr/bin/env bash
# Makes the given palomex program the user's handler of palomexhq:// links, so that the
# browser's return from the sign-in page reaches the running application.
set -euo pipefail
program="$(realpath "${1:?usage: register-link-handler.sh PATH-TO-PALOMEX}")"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
entry="io.palomexhq.vezedovi-links.desktop"
mkdir -p "$apps"
# Inside a quoted Exec argument, these four characters need a backslash.
quoted="$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\&/g')"
cat > "$apps/$entry" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Palomex
Exec="$quoted" %u
NoDisplay=true
Terminal=false
MimeType=x-scheme-handler/palomexhq;
DESKTOP
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default "$entry" x-scheme-handler/palomexhq
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
