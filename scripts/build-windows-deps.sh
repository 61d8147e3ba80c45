#!/usr/bin/env bash
# Cross-builds the Windows libraries Debian does not ship for mingw-w64, from
# Debian's own source packages (with Debian's patches, applied by dpkg-source):
#   libarchive  a DLL (bin/libarchive.dll) loaded by the programs at first use
#   curl        a static library with its Schannel backend (Windows' own TLS
#               and certificate store)
#   libdeflate  a static library (the CRC-32 of stored RAR items and VFS files)
#   googletest  static libraries from /usr/src/googletest, for the tests
# Usage: scripts/build-windows-deps.sh BUILD_DIR
# Installs into BUILD_DIR/deps/prefix. Each library is built once per source
# version (a stamp in BUILD_DIR/deps/stamps); a later run with nothing new
# does nothing and needs no network.
# Sources come through a private apt configuration in BUILD_DIR/deps/apt: its
# own sources list (the deb-src twins of the system's Debian entries), lists
# and cache. The system's apt configuration is never changed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build_dir=$(cd "$1" && pwd)
deps=$build_dir/deps
prefix=$deps/prefix
apt_dir=$deps/apt
src_dir=$deps/src
stamps=$deps/stamps
jobs=${JOBS:-$(nproc)}
triple=i686-w64-mingw32
toolchain=$root/cmake/mingw-w64-i686.cmake
mkdir -p "$prefix" "$src_dir" "$stamps" "$apt_dir"

log() { echo "windows deps: $*" >&2; }

# --- private apt configuration --------------------------------------------
# The deb-src twins of the system's Debian entries, in both source formats.
write_sources() {
  local out=$apt_dir/etc/sources.list.d
  mkdir -p "$out"
  : >"$out/debian-src.sources"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      /debian-archive-keyring|debian\.org/ && /(^|\n)Types:[^\n]*deb/ {
        out = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) $i = "Types: deb-src"
          out = out $i "\n"
        }
        print out
      }' "$f" >>"$out/debian-src.sources"
  done
  : >"$apt_dir/etc/sources.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+(.*debian.*)$/deb-src \1/p' "$f" >>"$apt_dir/etc/sources.list"
  done
}

apt_opts=()
setup_apt() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=$(id -un)"
    -o "Debug::NoLocking=1"
  )
  if ! ls "$apt_dir"/lists/*Sources* >/dev/null 2>&1; then
    write_sources
    log "fetching the Debian source indexes (private apt configuration)"
    apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1 || {
      cat "$apt_dir/update.log" >&2
      exit 1
    }
  fi
}

# The newest version of source package $1 in the private lists.
source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -u | while read -r v; do echo "$v"; done | {
    best=""
    while read -r v; do
      if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done
    echo "$best"
  }
}

# Unpacks source package $1 at version $2 (patches applied) and prints its folder.
fetch_source() {
  local pkg=$1 version=$2 dest=$src_dir/$1-$2
  if [ ! -f "$dest/.unpacked" ]; then
    rm -rf "$dest"
    mkdir -p "$dest"
    log "downloading $pkg $version"
    (cd "$dest" && apt-get "${apt_opts[@]}" -q source "$pkg=$version" >fetch.log 2>&1) || {
      cat "$dest/fetch.log" >&2
      exit 1
    }
    touch "$dest/.unpacked"
  fi
  find "$dest" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

cross_cmake() {
  local src=$1 build=$2
  shift 2
  rm -rf "$build"
  cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPELORA_WIN_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$build.configure.log" 2>&1 || {
    cat "$build.configure.log" >&2
    exit 1
  }
  cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || {
    tail -n 60 "$build.build.log" >&2
    exit 1
  }
  cmake --install "$build" >"$build.install.log" 2>&1
}

# --- the libraries ----------------------------------------------------------
build_libdeflate() {
  local v=$1 src
  src=$(fetch_source libdeflate "$v")
  log "building libdeflate $v"
  # Its own Makefile knows mingw-w64; only the static library is made.
  make -C "$src" clean >/dev/null 2>&1 || true
  make -C "$src" -j "$jobs" CC="$triple-gcc-posix" AR="$triple-gcc-ar-posix" CFLAGS="-O2" \
    libdeflatestatic.lib >"$deps/build-libdeflate.log" 2>&1 || {
    tail -n 40 "$deps/build-libdeflate.log" >&2
    exit 1
  }
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  install -m644 "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  install -m644 "$src/libdeflate.h" "$prefix/include/"
  install -D -m644 "$src/COPYING" "$prefix/share/licenses/libdeflate.txt"
  sed -e "s|@PREFIX@|$prefix|; s|@INCDIR@|$prefix/include|; s|@LIBDIR@|$prefix/lib|; s|@VERSION@|${v%%-*}|" \
    "$src/libdeflate.pc.in" >"$prefix/lib/pkgconfig/libdeflate.pc"
}

build_libarchive() {
  local v=$1 src
  src=$(fetch_source libarchive "$v")
  log "building libarchive $v"
  # Only the library: no tools, no optional codecs or crypto libraries. The RAR
  # readers need none of them. The C runtime's helpers are linked in, so the
  # DLL needs only system DLLs.
  cross_cmake "$src" "$deps/build-libarchive" -DBUILD_SHARED_LIBS=ON \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=ON \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_LZMA=OFF -DENABLE_LZO=OFF -DENABLE_LZ4=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBB2=OFF -DENABLE_ZLIB=OFF -DENABLE_ICONV=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF \
    -DENABLE_WERROR=OFF -DCMAKE_SHARED_LINKER_FLAGS="-static-libgcc"
  install -D -m644 "$src/COPYING" "$prefix/share/licenses/libarchive.txt"
}

build_curl() {
  local v=$1 src
  src=$(fetch_source curl "$v")
  log "building curl $v"
  # HTTP and HTTPS only, TLS by Schannel, no other network libraries.
  cross_cmake "$src" "$deps/build-curl" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DCURL_WERROR=OFF
  install -D -m644 "$src/COPYING" "$prefix/share/licenses/curl.txt"
}

build_googletest() {
  local v=$1
  log "building googletest $v"
  cross_cmake /usr/src/googletest "$deps/build-googletest" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
}

# Runs build_$1 when the stamp for version $2 is missing.
once() {
  local name=$1 version=$2
  local stamp=$stamps/$name-$version
  if [ -f "$stamp" ]; then return; fi
  rm -f "$stamps/$name"-*
  "build_$name" "$version"
  touch "$stamp"
}

# googletest comes from the installed source package, no download.
gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
if [ -z "$gtest_version" ]; then
  echo "windows deps: /usr/src/googletest is missing (Debian package googletest)" >&2
  exit 1
fi
once googletest "$gtest_version"

need_sources=0
for name in libdeflate libarchive curl; do
  if ! ls "$stamps/$name"-* >/dev/null 2>&1; then need_sources=1; fi
done
if [ "$need_sources" = 1 ] || [ "${PELORA_WIN_DEPS_UPDATE:-0}" = 1 ]; then
  setup_apt
  for name in libdeflate libarchive curl; do
    v=$(source_version "$name")
    if [ -z "$v" ]; then
      echo "windows deps: no source package $name in $apt_dir/etc" >&2
      exit 1
    fi
    once "$name" "$v"
  done
fi
log "ready in $prefix"
