#!/usr/bin/env bash
# The demo: lays out an update server folder (a patch list with real RAR
# patches, a patch for the game's VFS archive, delete instructions, and a
# notice page), serves it with nginx on loopback, and brings a demo game folder
# up to date: in the launcher window when there is a display, else with
# pelora-patch. Everything lives in demo-run/ (git-ignored); a second run
# starts afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(cd "${1:-build}" && pwd)
TOOL="$BUILD_DIR/bin/pelora-patch"
LAUNCHER="$BUILD_DIR/bin/PeloraOnline"
VFS_TOOL="$BUILD_DIR/bin/pelora-vfs"
DEMO="$PWD/demo-run"
SERVER="$DEMO/server"
GAME="$DEMO/game"
NGINX="$DEMO/nginx"
export LC_ALL=C.UTF-8

[ -x "$TOOL" ] || { echo "demo: $TOOL is missing; build first (./run.sh demo)" >&2; exit 2; }
rm -rf "$DEMO"
mkdir -p "$SERVER/downloads/2026" "$SERVER/notice" "$GAME" "$NGINX/tmp"

# --- The update server's folder -------------------------------------------
# Real archives made by the RAR tool, and one written here (RAR 4, stored).
cp tests/fixtures/rar/rar4-store-folders.rar "$SERVER/downloads/2026/welcome.rar"
cp tests/fixtures/rar/rar5-store.rar "$SERVER/downloads/tools.rar"
python3 - "$SERVER/downloads/2026/client-update.rar" <<'EOF'
import struct, sys, zlib

def header(kind, flags, body):
    block = struct.pack("<BHH", kind, flags, 5 + 2 + len(body)) + body
    return struct.pack("<H", zlib.crc32(block) & 0xFFFF) + block

def stored(name, data, folder=False):
    name = name.encode()
    body = struct.pack("<IIBIIBBHI", len(data), len(data), 2, zlib.crc32(data), 0x5A8C6000, 29, 0x30,
                       len(name), 0x10 if folder else 0x20) + name
    return header(0x74, 0x8000 | (0xE0 if folder else 0), body) + data

items = [
    ("config\\client.ini", b"[client]\r\nserver=demo\r\nversion=2\r\n"),
    ("data\\notes\\changes.txt", b"Patch 3: new client configuration.\r\n"),
    ("README-PATCH.txt", b"This file came with patch 3.\r\n"),
]
with open(sys.argv[1], "wb") as out:
    out.write(b"Rar!\x1a\x07\x00")
    out.write(header(0x73, 0, b"\x00\x00\x00\x00\x00\x00"))
    for name, data in items:
        out.write(stored(name, data))
    out.write(stored("data\\notes", b"", folder=True))
    out.write(stored("data", b"", folder=True))
    out.write(b"\xc4\x3d\x7b\x00\x40\x07\x00")
EOF

# A patch for the game's VFS archive: its files are added to 3DDATA.VFS.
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

cat > "$SERVER/downloads/patchlist1.txt" <<'EOF'
// Demo patch list: number, kind, path below /downloads/
1 FLD 2026/welcome.rar      // a folder with a text file, an empty folder
2 FLD tools.rar             # three files at the top of the game folder
3 FLD 2026/client-update.rar
4 FLD testemptydir\*        // delete a folder (trailing backslash)
5 FLD obsolete.txt*         // delete a file
6 VFS stb-update.rar        // two tables into the game's VFS archive
EOF

cat > "$SERVER/notice/index.php" <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Pelora notice</title></head>
<body style="background:#020202;color:#fa9809;font-family:sans-serif">
<h1>Welcome back!</h1>
<p>Patch 3 brings a new client configuration. Have fun.</p>
</body></html>
EOF

# --- The game folder before the update --------------------------------------
echo "left over from an old version" > "$GAME/obsolete.txt"
# The game's VFS index with one empty archive, and the launcher's skin.
"$VFS_TOOL" create "$GAME/data.idx" 3DDATA.VFS >/dev/null
mkdir -p "$GAME/patcher"
cp -r assets/skin_pelora "$GAME/patcher/skin_pelora"

# --- nginx on a free loopback port ------------------------------------------
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$NGINX/nginx.conf" <<EOF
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

echo "== Update server: nginx at $URL serving $SERVER"
(cd "$SERVER" && find . -type f | sort | sed 's/^/   /')
echo "== The notice page (what the launcher's window shows):"
curl -s -D - -o /dev/null "$URL/notice/index.php" | grep -i '^Content-Type' | sed 's/^/   /'
echo

# The download reports every hundredth of a patch; show every 25th here.
show() {
  awk '/^Status: Downloading / { n = $0; getline i; getline p; pct = p; sub(/.* /, "", pct); sub(/%/, "", pct);
                                  if (pct % 25 == 0) { print n; print i; print p } next }
       { print }'
}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$LAUNCHER" ]; then
  echo "== PeloraOnline in demo-run/game (close the window to end the demo)"
  set +e
  (cd "$GAME" && PELORA_SERVER_URL="$URL" "$LAUNCHER")
  status=$?
  set -e
  echo "== the launcher ended with status $status"
else
  echo "== No display: the headless patcher does the same run."
  echo "== pelora-patch --dir demo-run/game --server $URL"
  set +e
  "$TOOL" --dir "$GAME" --server "$URL" | show
  status=${PIPESTATUS[0]}
  set -e
  echo "== exit status $status"
fi
echo
echo "== The game folder now:"
(cd "$GAME" && find . -mindepth 1 | sort | sed 's/^/   /')
echo "   patcher.file holds: $(cat "$GAME/patcher.file" 2>/dev/null || echo '(not written)')"
echo "== The game's VFS archive now holds (pelora-vfs list demo-run/game/data.idx):"
"$VFS_TOOL" list "$GAME/data.idx" | sed 's/^/   /' 
echo
echo "== A second run finds nothing new:"
"$TOOL" --dir "$GAME" --server "$URL"
echo "== exit status $?"
