#!/usr/bin/env bash
# The demo: the whole publishing road with the operator's kit, then a player's
# update. An operator has two releases of the game; pelora-mkpatch makes the
# folder patch (with delete lines) and, for the Classic build, a patch merged
# into the main archive (with a delete); pelora-patchlist check finds what is
# missing, --write-checksums fills in the fields, the check passes. nginx
# serves the release on loopback, and a demo game folder (and a Classic one)
# is brought up to date: in the launcher window when there is a display, else
# with pelora-patch. Everything lives in demo-run/ (git-ignored); a second run
# starts afresh. Without a display the demo ends on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(cd "${1:-build}" && pwd)
B="$BUILD_DIR/bin"
DEMO="$PWD/demo-run"
SERVER="$DEMO/server"
GAME="$DEMO/game"
CLASSIC="$DEMO/classic"
NGINX="$DEMO/nginx"
export LC_ALL=C.UTF-8

for tool in pelora-patch pelora-mkpatch pelora-patchlist pelora-grf pelora-vfs; do
  [ -x "$B/$tool" ] || { echo "demo: $B/$tool is missing; build first (./run.sh demo)" >&2; exit 2; }
done
rm -rf "$DEMO"
mkdir -p "$SERVER/downloads/2026" "$SERVER/notice" "$NGINX/tmp"

say() { printf '\n== %s\n' "$*"; }
# Runs a command, shows it and its output indented, and its exit status.
run() {
  echo "\$ ${*/#$B\//}" | sed "s|$DEMO/||g"
  set +e
  "$@" 2>&1 | sed "s|$DEMO/||g; s/^/   /"
  local status=${PIPESTATUS[0]}
  set -e
  echo "   (exit status $status)"
  return 0
}

# --- The operator's two releases ---------------------------------------------
# release1 is what the players have; release2 is the new version: a changed
# configuration, a new file and folder, a file and a folder gone.
R1="$DEMO/release1" R2="$DEMO/release2"
mkdir -p "$R1/config" "$R1/sounds/old" "$R2/config" "$R2/data/notes"
printf '[client]\r\nserver=demo\r\nversion=1\r\n' >"$R1/config/client.ini"
printf '[client]\r\nserver=demo\r\nversion=2\r\n' >"$R2/config/client.ini"
echo "left over from an old version" >"$R1/obsolete.txt"
echo "an old sound" >"$R1/sounds/old/theme.wav"
echo "Release 2: new client configuration." >"$R2/data/notes/changes.txt"
for r in "$R1" "$R2"; do echo "Read me first." >"$r/README.txt"; done
# The Classic build's main archive, release 1 and 2, as folders of its files.
A1="$DEMO/archive1" A2="$DEMO/archive2"
mkdir -p "$A1/data/sprite" "$A2/data/sprite"
echo "sprite, version 1" >"$A1/data/sprite/hero.spr"
echo "sprite, version 2" >"$A2/data/sprite/hero.spr"
echo "a retired sprite" >"$A1/data/sprite/retired.spr"
echo "a new monster" >"$A2/data/sprite/monster.spr"
for a in "$A1" "$A2"; do echo "map table" >"$a/data/maps.txt"; done

# --- What was published before: RAR patches made elsewhere --------------------
# Real archives made by the RAR tool, and one written here (RAR 4, stored) for
# the game's VFS archive. Debian has no RAR writer; the lines carry no
# checksums yet.
cp tests/fixtures/rar/rar4-store-folders.rar "$SERVER/downloads/2026/welcome.rar"
cp tests/fixtures/rar/rar5-store.rar "$SERVER/downloads/tools.rar"
python3 - "$SERVER/downloads/stb-update.rar" <<'EOF'
import struct, sys, zlib

def header(kind, flags, body):
    block = struct.pack("<BHH", kind, flags, 5 + 2 + len(body)) + body
    return struct.pack("<H", zlib.crc32(block) & 0xFFFF) + block

def stored(name, data):
    name = name.encode()
    body = struct.pack("<IIBIIBBHI", len(data), len(data), 2, zlib.crc32(data), 0x5A8C6000, 29, 0x30,
                       len(name), 0x20) + name
    return header(0x74, 0x8000, body) + data

with open(sys.argv[1], "wb") as out:
    out.write(b"Rar!\x1a\x07\x00")
    out.write(header(0x73, 0, b"\x00\x00\x00\x00\x00\x00"))
    out.write(stored("3DDATA\\STB\\LIST_EVENT.STB", b"event table, demo version 2\r\n"))
    out.write(stored("3DDATA\\STB\\LIST_NPC.STB", b"npc table, demo version 2\r\n"))
    out.write(b"\xc4\x3d\x7b\x00\x40\x07\x00")
EOF
cat >"$SERVER/downloads/patchlist1.txt" <<'EOF'
// Demo patch list: number, kind, path below /downloads/
1 FLD 2026/welcome.rar      // a folder with a text file, an empty folder
2 FLD tools.rar             # three files at the top of the game folder
3 VFS stb-update.rar        // two tables into the game's VFS archive
EOF
printf '# Demo patch list of the Classic build\n' >"$SERVER/downloads/patchlist.txt"

cat >"$SERVER/notice/index.php" <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Pelora notice</title></head>
<body style="background:#020202;color:#fa9809;font-family:sans-serif">
<h1>Welcome back!</h1>
<p>Release 2 brings a new client configuration. Have fun.</p>
</body></html>
EOF

echo "== The operator's kit (docs/operators.md): release 1 and 2 in demo-run/release1, release2;"
echo "   the Classic main archive's files in demo-run/archive1, archive2"

say "The skin: drawn, then checked as the launcher reads it"
run python3 scripts/make_skin.py "$DEMO/skin"
# pelora-skin reads bitmaps as the window does; a build without the window has none.
if [ -x "$B/pelora-skin" ]; then run "$B/pelora-skin" check --strict "$DEMO/skin"; fi

say "The folder patch: release 1 -> release 2, appended to the list with the next numbers"
run "$B/pelora-mkpatch" --list "$SERVER/downloads/patchlist1.txt" --list-path 2026/release2.grf \
  "$R1" "$R2" "$SERVER/downloads/2026/release2.grf"

say "The Classic build's main archive: the changed entries, merged by the launcher"
run "$B/pelora-mkpatch" --classic --kind grf --list "$SERVER/downloads/patchlist.txt" \
  "$A1" "$A2" "$SERVER/downloads/sprites-r2.grf"

say "The check before publishing: every patch read with the launcher's own readers"
run "$B/pelora-patchlist" check --strict --patches "$SERVER/downloads" "$SERVER/downloads/patchlist1.txt"

say "The RAR lines have no checksums yet: --write-checksums adds them in place"
run "$B/pelora-patchlist" check --patches "$SERVER/downloads" --write-checksums "$SERVER/downloads/patchlist1.txt"

say "The check again: clean (the lines a new player applies)"
run "$B/pelora-patchlist" check --strict --patches "$SERVER/downloads" "$SERVER/downloads/patchlist1.txt"
run "$B/pelora-patchlist" check --classic --strict --patches "$SERVER/downloads" "$SERVER/downloads/patchlist.txt"

say "Signing: a key made once and kept off the web server, a signature beside each list"
mkdir -p "$DEMO/keys"
echo "\$ pelora-patchlist keygen keys/list.key"
LIST_KEY=$("$B/pelora-patchlist" keygen "$DEMO/keys/list.key" 2> >(sed "s|$DEMO/||g; s/^/   /" >&2))
echo "   $LIST_KEY   (the public key: built in with -DPELORA_LIST_PUBLIC_KEY, here in PELORA_LIST_PUBLIC_KEY)"
export PELORA_LIST_PUBLIC_KEY="$LIST_KEY"
run "$B/pelora-patchlist" sign --key "$DEMO/keys/list.key" "$SERVER/downloads/patchlist1.txt"
run "$B/pelora-patchlist" sign --classic --key "$DEMO/keys/list.key" "$SERVER/downloads/patchlist.txt"
run "$B/pelora-patchlist" check --public-key "$LIST_KEY" "$SERVER/downloads/patchlist1.txt"

say "The published lists"
sed 's/^/   /' "$SERVER/downloads/patchlist1.txt"
sed 's/^/   /' "$SERVER/downloads/patchlist.txt"

# --- The players' game folders before the update -----------------------------
mkdir -p "$GAME/patcher" "$CLASSIC/patcher"
cp -r "$R1/." "$GAME/"
# The game's VFS index with one empty archive, and the launcher's skin.
"$B/pelora-vfs" create "$GAME/data.idx" 3DDATA.VFS >/dev/null
cp -r "$DEMO/skin" "$GAME/patcher/skin_pelora"
# The Classic game: its main archive is a GRF archive of release 1.
"$B/pelora-grf" pack "$A1" "$CLASSIC/3DDATA.vfs" >/dev/null
cp -r "$DEMO/skin" "$CLASSIC/patcher/skin_pelora"

# --- nginx on a free loopback port -------------------------------------------
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$NGINX/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $NGINX/error.log;
pid $NGINX/nginx.pid;
events { worker_connections 64; }
http {
  access_log $NGINX/access.log;
  client_body_temp_path $NGINX/tmp/body;
  proxy_temp_path $NGINX/tmp/proxy;
  fastcgi_temp_path $NGINX/tmp/fastcgi;
  uwsgi_temp_path $NGINX/tmp/uwsgi;
  scgi_temp_path $NGINX/tmp/scgi;
  types { text/html html php; text/plain txt; }
  default_type application/octet-stream;
  gzip off;
  server { listen 127.0.0.1:$PORT; root $SERVER; }
}
EOF
NGINX_BIN=$(command -v nginx || echo /usr/sbin/nginx)
"$NGINX_BIN" -p "$NGINX" -c "$NGINX/nginx.conf" -e "$NGINX/error.log" &
NGINX_PID=$!
trap 'kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/downloads/patchlist1.txt" && break
  sleep 0.1
done
URL="http://127.0.0.1:$PORT"

say "Update server: nginx at $URL serving demo-run/server"
(cd "$SERVER" && find . -type f | sort | sed 's/^/   /')

# pelora-patch into a pipe prints each status text once and progress sparsely;
# on a terminal it runs unpiped so its live progress line shows.
patch_run() {
  if [ -t 1 ]; then
    "$B/pelora-patch" "$@"
  else
    "$B/pelora-patch" "$@" 2>&1 | sed 's/^/   /'
    return "${PIPESTATUS[0]}"
  fi
}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$B/PeloraOnline" ]; then
  say "PeloraOnline in demo-run/game (close the window to go on)"
  set +e
  (cd "$GAME" && PELORA_SERVER_URL="$URL" "$B/PeloraOnline")
  echo "   the launcher ended with status $?"
  if [ -x "$B/PeloraOnlineClassic" ]; then
    say "PeloraOnlineClassic in demo-run/classic (close the window to end the demo)"
    (cd "$CLASSIC" && PELORA_SERVER_URL="$URL" "$B/PeloraOnlineClassic")
    echo "   the launcher ended with status $?"
  fi
  set -e
else
  say "No display: the headless patcher does the same runs."
  echo "\$ pelora-patch --dir game --server $URL"
  set +e
  patch_run --dir "$GAME" --server "$URL"
  echo "   (exit status $?)"
  echo "\$ pelora-patch --classic --dir classic --server $URL"
  patch_run --classic --dir "$CLASSIC" --server "$URL"
  echo "   (exit status $?)"
  set -e
fi

say "The game folder now (patcher.file holds $(cat "$GAME/patcher.file" 2>/dev/null || echo 'nothing'))"
(cd "$GAME" && find . -mindepth 1 -not -path './patcher/*' | sort | sed 's/^/   /')
same=0 differ=0
while IFS= read -r f; do
  if cmp -s "$R2/$f" "$GAME/$f"; then same=$((same + 1)); else differ=$((differ + 1)); echo "   differs: $f"; fi
done < <(cd "$R2" && find . -type f | sort)
gone=""
for f in obsolete.txt sounds; do [ -e "$GAME/$f" ] && gone="$gone $f"; done
echo "   release 2's files in the game folder: $same byte for byte, $differ different;" \
  "removed ones left over:${gone:- none}"
say "The game's VFS archive now holds (pelora-vfs list game/data.idx)"
"$B/pelora-vfs" list "$GAME/data.idx" | sed 's/^/   /'

say "The Classic game's main archive now holds (patcher.file holds $(cat "$CLASSIC/patcher.file" 2>/dev/null || echo 'nothing'))"
"$B/pelora-grf" list "$CLASSIC/3DDATA.vfs" | sed 's/^/   /'
"$B/pelora-grf" extract "$CLASSIC/3DDATA.vfs" "$DEMO/classic-archive" >/dev/null
if diff -r "$A2" "$DEMO/classic-archive" >/dev/null; then
  echo "   its entries are release 2's, byte for byte"
else
  echo "   its entries differ from release 2's:"
  diff -r "$A2" "$DEMO/classic-archive" | sed 's/^/   /' || true
fi

say "A second run finds nothing new"
run "$B/pelora-patch" --dir "$GAME" --server "$URL"

say "A list changed on the server without signing it again is refused, and nothing is applied"
cp "$SERVER/downloads/patchlist1.txt" "$DEMO/patchlist1.signed"
echo "9 FLD README.txt*" >>"$SERVER/downloads/patchlist1.txt"
run "$B/pelora-patch" --quiet --dir "$GAME" --server "$URL"
cp "$DEMO/patchlist1.signed" "$SERVER/downloads/patchlist1.txt"
echo "   README.txt is still there: $(test -e "$GAME/README.txt" && echo yes || echo no)"
