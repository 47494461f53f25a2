#!/usr/bin/env bash
# Installs every Debian package (and the npm packages) that the build, the tests
# and the tools need. Idempotent: when everything is already there it only checks.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # build
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libcivetweb-dev libcjson-dev libsqlite3-dev libusb-1.0-0-dev libstb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # desktop (optional for the build, needed by the desktop tests)
  libgtk-3-dev libayatana-appindicator3-dev
  xvfb xauth xdotool imagemagick dbus dbus-x11 at-spi2-core trayer xfce4-panel
  # test peers and tools
  python3 python3-websockets openssl curl wrk iproute2 util-linux procps
  umockdev libumockdev-dev gir1.2-umockdev-1.0
  fonts-dejavu-core libharfbuzz-bin sqlite3
  chromium nodejs
)
BACKPORTS_FILE=/etc/apt/sources.list.d/bookworm-backports.sources

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

curl_has_ws() {
  curl-config --protocols 2>/dev/null | grep -qx WS
}

updated=0
apt_update() { if [ $updated -eq 0 ]; then $SUDO apt-get update -qq; updated=1; fi; }

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! curl_has_ws; then
  if [ ! -f "$BACKPORTS_FILE" ]; then
    mirror=$(grep -rhoE 'https?://deb\.debian\.org/debian/?' /etc/apt/sources.list.d/ /etc/apt/sources.list 2>/dev/null | head -n1 || true)
    [ -n "$mirror" ] || mirror="http://deb.debian.org/debian"
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" | $SUDO tee "$BACKPORTS_FILE" >/dev/null
    updated=0
  fi
  echo "setup: installing libcurl with WebSocket support from bookworm-backports"
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -t bookworm-backports libcurl4-openssl-dev curl >/dev/null
fi

# Debian's nodejs comes without npm (NodeSource's nodejs brings its own).
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing npm"
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# Browser driver for the dashboard tests (no browser download: Debian's chromium is used).
if [ ! -d tests/e2e/node_modules/playwright-core ] && [ -f tests/e2e/package.json ]; then
  echo "setup: installing npm packages for the browser tests"
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "setup: ok"
