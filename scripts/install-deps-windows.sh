#!/usr/bin/env bash
# Installs the Debian packages the Windows build needs: the mingw-w64 i686
# cross compiler (posix threads), Wine with its 32-bit half (the programs are
# 32-bit, for the game's 32-bit VFS library), the Windows zlib, the source of
# googletest, dpkg-dev to unpack Debian source packages, NSIS and zip for the
# package. Does nothing when every package is present; uses sudo when not root.
set -euo pipefail

packages=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686
  libz-mingw-w64-dev googletest dpkg-dev
  wine wine32:i386 util-linux
  nsis zip
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture (for wine32)"
  $sudo dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
$sudo apt-get update -q
$sudo apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
