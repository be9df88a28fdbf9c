#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent:
# nothing happens when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-svg-dev libgl-dev
  qcoro-qt6-dev libgmime-3.0-dev qtkeychain-qt6-dev libicu-dev xdg-utils libxcb1-dev
  xvfb xauth openssl qt6-declarative-dev
  fonts-noto-cjk  # a CJK fallback taller than the interface font, as desktops have
  clang libclang-rt-14-dev
  dovecot-imapd python3-aiosmtpd
  libpython3.11-testsuite python3-icalendar
  dbus gnome-keyring python3-dbus python3-gi
  desktop-file-utils libglib2.0-bin x11-utils
  ccache lld
  iproute2
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# npm fetches the SQLite source; any npm will do (some machines carry
# Node.js with its own npm, which conflicts with Debian's npm package).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if (( ${#missing[@]} == 0 )); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
