#!/usr/bin/env bash
# The console process opens its window on a real X server (Xvfb) and shows the console page; a
# command-line error with a display shows the message box and still exits with 1.
#   console_window.sh HALVEX_BINARY
set -euo pipefail

halvex=$1
[ -n "${DISPLAY:-}" ] || { echo "needs an X display (run through scripts/sandbox)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache TMPDIR=$work
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fail() { echo "FAIL: $*"; exit 1; }

# 1. The console window.
"$halvex" >"$work/console.log" 2>&1 &
pids+=($!)
console=$!
win=$(timeout 60 xdotool search --sync --limit 1 --class Halvex) || fail "no console window"
geometry=$(xdotool getwindowgeometry "$win")
echo "$geometry"
grep -q "Geometry: 1280x740" <<<"$geometry" || fail "window is not 1280x740"
xwininfo -id "$win" | grep -q "Map State: IsViewable" || fail "window is not shown"

# The page settles on the offline panel (no network in the sandbox); a blank or black window would
# have next to no variation.
sleep 8
import -window "$win" "$work/console.png"
deviation=$(convert "$work/console.png" -format '%[fx:standard_deviation]' info:)
mean=$(convert "$work/console.png" -format '%[fx:mean]' info:)
echo "console screenshot: mean $mean, deviation $deviation"
awk -v m="$mean" 'BEGIN { exit !(m > 0.8) }' || fail "window is not mostly white"
awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }' || fail "window shows nothing"
kill -0 "$console" || fail "console process ended"
[ -n "${HALVEX_SCREENSHOT_DIR:-}" ] && cp "$work/console.png" "$HALVEX_SCREENSHOT_DIR/"

# 2. A second console process of the same user exits with 0 and activates the first.
second_console_exits_and_activates() {
    local log=$1
    set +e
    timeout 60 "$halvex" >"$work/second.log" 2>&1
    local rc=$?
    set -e
    [ "$rc" -eq 0 ] || fail "second console process exit code $rc: $(cat "$work/second.log")"
    for _ in $(seq 1 100); do
        grep -q "收到第二个实例的启动信号" "$log" && return 0
        sleep 0.1
    done
    fail "the first console process was not activated: $(cat "$log")"
}
second_console_exits_and_activates "$work/console.log"

# A primary killed outright leaves its socket behind; the next console process must still become
# primary and be activated in turn.
kill -9 "$console"
wait "$console" 2>/dev/null || true
"$halvex" >"$work/console2.log" 2>&1 &
pids+=($!)
console=$!
timeout 60 xdotool search --sync --limit 1 --class Halvex >/dev/null || fail "no window after a crashed primary"
second_console_exits_and_activates "$work/console2.log"

# 3. A command-line error shows the message box; dismissing it ends the process with 1.
kill "$console"
wait "$console" 2>/dev/null || true
"$halvex" --foo >"$work/err.out" 2>"$work/err.log" &
errpid=$!
pids+=($errpid)
# SDL names the box with a UTF-8 property that xdotool's name search does not read; xwininfo does.
# Only a small window is the box: the console window killed just before can still be listed for
# a moment after its process is gone.
find_box() {
    xwininfo -root -tree |
        awk '$2 == "\"Halvex\":" { split($4, g, "x"); if (g[1] + 0 < 800) { print $1; exit } }'
}
box=
for _ in $(seq 1 300); do
    box=$(find_box)
    [ -n "$box" ] && break
    sleep 0.1
done
[ -n "$box" ] || fail "no message box"
xwininfo -id "$box" | grep -q "Map State: IsViewable" || fail "message box is not shown"
import -window "$box" "$work/box.png"
[ -n "${HALVEX_SCREENSHOT_DIR:-}" ] && cp "$work/box.png" "$HALVEX_SCREENSHOT_DIR/"
kill -0 "$errpid" || fail "process ended before the box was dismissed"
# Click the box's OK button (centred near the bottom edge). A click that lands before the box
# takes input is lost; click again, a bounded number of times.
read -r width height < <(xwininfo -id "$box" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
for _ in $(seq 1 10); do
    box=$(find_box)
    [ -n "$box" ] || break
    xdotool mousemove --window "$box" $((width / 2)) $((height - 25)) click 1 || true
    for _ in $(seq 1 20); do kill -0 "$errpid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$errpid" 2>/dev/null || break
done
for _ in $(seq 1 50); do kill -0 "$errpid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$errpid" 2>/dev/null && fail "the process did not end after OK"
set +e
wait "$errpid"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "exit code $rc after the box, expected 1"
head -1 "$work/err.log" | grep -qx "Unknown options: foo" || fail "standard error: $(cat "$work/err.log")"
echo "PASS"
