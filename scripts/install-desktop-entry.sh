#!/usr/bin/env bash
# Adds KestrovaClient to the desktop's application menu and, with --autostart,
# starts it with the user's session. The entries point at an installed or built
# agent: scripts/install-desktop-entry.sh [--autostart] [path/to/bin/KestrovaClient]
# --remove takes both entries away again.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
autostart=0
remove=0
exe=""
for a in "$@"; do
  case "$a" in
    --autostart) autostart=1 ;;
    --remove) remove=1 ;;
    *) exe="$a" ;;
  esac
done
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
auto="${XDG_CONFIG_HOME:-$HOME/.config}/autostart"
if [ "$remove" -eq 1 ]; then
  rm -f "$apps/kestrova-client.desktop" "$auto/kestrova-client.desktop"
  echo "Removed the KestrovaClient desktop entries."
  exit 0
fi
[ -n "$exe" ] || exe="$here/build/bin/KestrovaClient"
exe="$(readlink -f "$exe")"
[ -x "$exe" ] || { echo "No agent at $exe: build it first (make build) or name it." >&2; exit 1; }
icon="$(dirname "$exe")/../Resources/icon_connected.png"
mkdir -p "$apps"
sed -e "s|@KC_EXEC@|\"$exe\"|" -e "s|@KC_ICON@|$(readlink -f "$icon")|" \
  "$here/resources/desktop/kestrova-client.desktop.in" > "$apps/kestrova-client.desktop"
echo "Installed $apps/kestrova-client.desktop"
if [ "$autostart" -eq 1 ]; then
  mkdir -p "$auto"
  cp "$apps/kestrova-client.desktop" "$auto/kestrova-client.desktop"
  echo "Installed $auto/kestrova-client.desktop (starts with your session)"
fi
