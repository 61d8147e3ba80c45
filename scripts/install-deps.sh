#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and demonstrates with.
# Does nothing when every package is present already; uses sudo when not root.
# The Windows build's packages come from install-deps-windows.sh.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  zlib1g-dev libdeflate-dev libarchive-dev libcurl4-openssl-dev libcurl3-gnutls libssl-dev ca-certificates openssl
  libgcrypt20-dev libgcrypt-mingw-w64-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  xvfb xdotool x11-utils imagemagick libgl1-mesa-dri
  nginx-light libarchive-tools curl python3 desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi

# The Windows build: cross compiler, Wine, packaging tools.
bash "$(dirname "$0")/install-deps-windows.sh"
