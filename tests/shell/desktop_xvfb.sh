#!/usr/bin/env bash
# quillory-desktop on a virtual X display with a D-Bus session of its own: the main window
# shows the board, the pet window sits at the lower right, the tray is a StatusNotifier item
# with the menu "열기" / "종료", a second start hands over to the first copy, a dismissed pet
# goes and a further second start brings it back, and /api/restart replaces the program in the
# same process, windows and all, which still ends on a stop signal.
# Screenshots go to OUT_DIR (default: a folder beside the program). Exit 77 (skipped) when the
# program was not built or the display tools are missing.
#   desktop_xvfb.sh PROGRAM [OUT_DIR]
set -uo pipefail

BIN=${1:-}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
if [ -z "$BIN" ] || [ ! -x "$BIN" ]; then
  echo "SKIP: quillory-desktop was not built (GTK 3, WebKitGTK 4.1 or libayatana-appindicator missing)"
  exit 77
fi
for tool in Xvfb dbus-run-session gdbus import xwininfo convert python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (apt-get install xvfb xauth dbus dbus-x11 imagemagick x11-utils)"
    exit 77
  fi
done
OUT=${2:-$(dirname "$BIN")/desktop-screenshots}
mkdir -p "$OUT"

if [ -z "${QUILLORY_XVFB_INNER:-}" ]; then
  # Everything below runs inside a session bus that ends with it.
  exec env QUILLORY_XVFB_INNER=1 dbus-run-session -- bash "$0" "$BIN" "$OUT"
fi

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/quillory-xvfb-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # WebKit's helper processes end a moment after the program and may still write a cache file.
  for _ in $(seq 50); do rm -rf "$ROOT" 2>/dev/null && break; sleep 0.1; done
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$ROOT/desktop.log" ] && tail -n 30 "$ROOT/desktop.log"; exit 1; }

W=1600 H=1000
# A display number nobody uses: Xvfb tells the one it took.
Xvfb -displayfd 3 -screen 0 ${W}x${H}x24 -nolisten tcp 3>"$ROOT/display" 2>"$ROOT/xvfb.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$ROOT/display" ] && break; sleep 0.05; done
[ -s "$ROOT/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$ROOT/display")"

PORT=$(python3 -c 'import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", p + 1)); t.close(); print(p); break
    except OSError: t.close()')
mkdir -p "$ROOT/home" "$ROOT/data" "$ROOT/work" "$ROOT/bin"
ln -s "$REPO/tests/fake-claude" "$ROOT/bin/claude"
# The pet on from the start, the working folder chosen, every outside service a closed port.
python3 - "$ROOT" <<'EOF'
import json, sys
root = sys.argv[1]
closed = 'http://127.0.0.1:9'
rec = {k: closed for k in ['oauth_usage_base', 'oauth_token_base', 'models_base', 'cli_release_base',
                           'cli_install_base', 'app_update_base', 'feedback_url']}
rec.update({'pet': True, 'workdir': root + '/work', 'acct_confirmed': True})
json.dump(rec, open(root + '/data/console_config.json', 'w'))
EOF
export HOME=$ROOT/home QUILLORY_DATA=$ROOT/data QUILLORY_PORT=$PORT CLAUDE_HOME=$ROOT/work
export PATH=$ROOT/bin:$PATH IS_SANDBOX=1 FAKE_CLAUDE_SCENARIOS=$REPO/tests/fake-claude-scenarios
export NO_AT_BRIDGE=1
URL=http://127.0.0.1:$PORT

"$BIN" >"$ROOT/desktop.log" 2>&1 &
DESK=$!
PIDS+=($DESK)

api() { python3 - "$@" <<'EOF'
import json, sys, urllib.request
method, url = sys.argv[1], sys.argv[2]
data = sys.argv[3].encode() if len(sys.argv) > 3 else None
req = urllib.request.Request(url, data=data, method=method, headers={'Content-Type': 'application/json'})
print(urllib.request.urlopen(req, timeout=3).read().decode())
EOF
}
for _ in $(seq 200); do api GET "$URL/api/config" >/dev/null 2>&1 && break; sleep 0.1; done
api GET "$URL/api/config" >/dev/null 2>&1 || fail "the server in quillory-desktop did not answer"
api POST "$URL/api/cards" '{"title": "보고서 정리", "prompt": "보고서 정리 [[fake:ask_text]]"}' >/dev/null
api POST "$URL/api/cards" '{"title": "회의록 요약", "prompt": "회의록 요약"}' >/dev/null

mapped() { [ -n "$1" ] && xwininfo -id "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }
# The shown top-level window of that title (GTK also makes hidden helper windows of the same name).
window_id() {
  local id
  for id in $(xwininfo -root -tree 2>/dev/null | awk -v t="$1" 'index($0, "\"" t "\": (") {print $1}'); do
    if mapped "$id"; then echo "$id"; return; fi
  done
}
# MAIN and PET: the shown main and pet windows, waited for up to $1 tenths of a second.
find_windows() {
  MAIN="" PET=""
  for _ in $(seq "$1"); do
    MAIN=$(window_id Quillory); PET=$(window_id "Quillory Pet")
    mapped "$MAIN" && mapped "$PET" && return
    sleep 0.1
  done
}
find_windows 200
mapped "$MAIN" || fail "no main window"
mapped "$PET" || fail "no pet window"

# Pages drawn: the screenshot of each window is no longer one flat colour.
drawn() { import -window "$1" "$2" 2>/dev/null &&
  [ "$(convert "$2" -format '%[fx:standard_deviation > 0.05 ? 1 : 0]' info: 2>/dev/null)" = 1 ]; }
for _ in $(seq 150); do drawn "$MAIN" "$OUT/main.png" && drawn "$PET" "$OUT/pet.png" && break; sleep 0.2; done
drawn "$MAIN" "$OUT/main.png" || fail "the main window shows nothing"
drawn "$PET" "$OUT/pet.png" || fail "the pet window shows nothing"
sleep 1  # the cards' own first poll
import -window "$MAIN" "$OUT/main.png"
import -window root "$OUT/screen.png"

geom=$(xwininfo -id "$PET")
px=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geom")
py=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geom")
pw=$(awk '/Width:/ {print $NF}' <<<"$geom")
ph=$(awk '/Height:/ {print $NF}' <<<"$geom")
want="$((W - 260 - 24)),$((H - 230 - 64)) 260x230"
[ "$px,$py ${pw}x$ph" = "$want" ] || fail "pet window at $px,$py ${pw}x$ph, not $want"
echo "pet window at $px,$py ${pw}x$ph"

# The tray: a StatusNotifier item of this program on the session bus, with its menu.
item=""
for _ in $(seq 50); do
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$name" --object-path /org/ayatana/NotificationItem/quillory 2>/dev/null |
        grep -q "interface org.kde.StatusNotifierItem"; then item=$name; break 2; fi
  done
  sleep 0.1
done
[ -n "$item" ] || fail "no StatusNotifier item on the session bus"
title=$(gdbus call --session --dest "$item" --object-path /org/ayatana/NotificationItem/quillory \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title)
[[ $title == *Quillory* ]] || fail "tray title: $title"
menu=$(gdbus call --session --dest "$item" --object-path /org/ayatana/NotificationItem/quillory/Menu \
  --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')
[[ $menu == *열기* && $menu == *종료* ]] || fail "tray menu: $menu"
echo "tray item $item with 열기 and 종료"

# A second start ends on its own and leaves the first copy as it was.
second_rc=0
timeout 20 "$BIN" >"$ROOT/second.log" 2>&1 || second_rc=$?
[ "$second_rc" = 0 ] || fail "the second start ended with $second_rc: $(cat "$ROOT/second.log")"
shown() { local n=0 id
  for id in $(xwininfo -root -tree | awk -v t="$1" 'index($0, "\"" t "\": (") {print $1}'); do mapped "$id" && n=$((n + 1)); done
  echo $n; }
[ "$(shown 'Quillory Pet')" = 1 ] || fail "a second pet window appeared"
[ "$(shown Quillory)" = 1 ] || fail "a second main window appeared"
kill -0 "$DESK" 2>/dev/null || fail "the first copy ended"
echo "second start handed over to the first copy"

# Dismissed, the pet window is unmapped at the next tick.
api POST "$URL/api/pet/dismiss" >/dev/null
for _ in $(seq 60); do mapped "$PET" || break; sleep 0.1; done
mapped "$PET" && fail "the dismissed pet is still shown"
echo "dismissed pet hidden"

# A second start over the IPC port brings the user back: the dismissal goes, the pet returns.
timeout 20 "$BIN" >"$ROOT/second.log" 2>&1 || fail "the second start ended with $?: $(cat "$ROOT/second.log")"
for _ in $(seq 100); do mapped "$PET" && break; sleep 0.1; done
mapped "$PET" || fail "a second start did not bring the dismissed pet back"
echo "a second start brought the pet back"

# A restart replaces the program in the same process: the server answers again on its port,
# and the new run has a main window and (its dismissal forgotten) the pet again.
old_main=$MAIN
[[ $(api POST "$URL/api/restart") == *'"ok":true'* ]] || fail "restart not accepted"
for _ in $(seq 100); do mapped "$old_main" || break; sleep 0.1; done
mapped "$old_main" && fail "the old main window stayed after the restart"
# Bounds only, generous for a loaded machine: a new run starts its server and WebKit afresh.
for _ in $(seq 300); do api GET "$URL/api/config" >/dev/null 2>&1 && break; sleep 0.1; done
kill -0 "$DESK" 2>/dev/null || fail "the restart did not stay in the same process"
api GET "$URL/api/config" >/dev/null 2>&1 || fail "the server did not come back after the restart"
find_windows 300
mapped "$MAIN" || fail "no main window after the restart"
mapped "$PET" || fail "no pet window after the restart"
echo "restarted in process $DESK with its windows"

# The new run still ends on a stop signal, as the first did: it must not take over the blocked
# signals of the server thread that asked for the restart (it would stop its server and stay).
kill -TERM "$DESK"
( sleep 20; kill -KILL "$DESK" 2>/dev/null ) &
watcher=$!
wait "$DESK"
term_rc=$?
kill "$watcher" 2>/dev/null
[ "$term_rc" = 143 ] || fail "after the restart a stop signal did not end the program (exit $term_rc)"
echo "the restarted program ends on a stop signal"
echo "screenshots in $OUT"
exit 0
