#!/usr/bin/env bash
# The Windows controller under Wine, as an administrator tries it first: it
# starts in console mode in an install tree of its own, answers one
# notification from the Linux credflow-admin over loopback, and ends cleanly
# on Ctrl+C within a second. Every Wine call has a time limit.
#   tests/windows/smoke.sh WINDOWS_MODULE_DIR LINUX_CREDFLOW_ADMIN
# WINEPREFIX names the Wine prefix to use (made ready by the caller).
set -uo pipefail
win_module=$(realpath "$1")
admin=$(realpath "$2")
: "${WINEPREFIX:?WINEPREFIX must name a Wine prefix}"
export WINEDEBUG=-all

run=$(mktemp -d)
controller_pid=
wine_pid=
cleanup() {
  [ -n "$controller_pid" ] && kill -KILL "$controller_pid" 2>/dev/null
  [ -n "$wine_pid" ] && kill -KILL "$wine_pid" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
fail() { echo "windows smoke test: $*"; [ -f "$run/console.txt" ] && tail -n 30 "$run/console.txt"; exit 1; }

mkdir -p "$run/Controller/Scripts" "$run/KOR Perl/bin" "$run/KOR Utilities"
cp "$win_module/credflow-controller.exe" "$run/Controller/" || fail "no credflow-controller.exe"
cp "$win_module"/Scripts/* "$run/Controller/Scripts/" 2>/dev/null
# A port nobody listens on now; the controller takes it a moment later.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo $((20000 + RANDOM % 20000)))
printf 'port %s\nconsole 1\nappend 1\ndebug 1\n' "$port" >"$run/Controller/credflow-controller.cfg"

cd "$run/Controller"
timeout 60 wine credflow-controller.exe -debug >"$run/console.txt" 2>&1 &
wine_pid=$!
for _ in $(seq 1 300); do
  grep -q "New state = Running" "$run/console.txt" 2>/dev/null && break
  kill -0 "$wine_pid" 2>/dev/null || fail "the controller ended before it listened"
  sleep 0.1
done
grep -q "New state = Running" "$run/console.txt" || fail "the controller did not listen within 30 seconds"

reply=$(echo "Secret1" | timeout 30 "$admin" notify --port "$port" --user alice --system WINSMOKE --password-stdin --timeout 20)
[ "$reply" = "accepted: OK" ] || fail "notify got \"$reply\", not \"accepted: OK\""

# The Windows process itself (Wine runs it in the process that timeout
# started), which Wine gives the Ctrl+C of a SIGINT.
for _ in $(seq 1 50); do
  controller_pid=$(pgrep -P "$wine_pid" -f '^credflow-controller.exe' | head -n1)
  [ -n "$controller_pid" ] && break
  sleep 0.1
done
[ -n "$controller_pid" ] || fail "no credflow-controller.exe process"
start=$(date +%s%N)
kill -INT "$controller_pid"
while kill -0 "$wine_pid" 2>/dev/null; do
  [ $(( ($(date +%s%N) - start) / 1000000 )) -gt 10000 ] && fail "still running 10 seconds after Ctrl+C"
  sleep 0.02
done
stop_ms=$(( ($(date +%s%N) - start) / 1000000 ))
wait "$wine_pid"
status=$?
controller_pid=
wine_pid=
[ "$status" = 0 ] || fail "exit status $status after Ctrl+C"
grep -q "New state = Stopped" "$run/console.txt" || fail "no stop in the console output"
grep -q "From alice on WINSMOKE" "KOR CredFlow Logfile.txt" || fail "the notification is not in the log file"
[ "$stop_ms" -le 1000 ] || fail "ended ${stop_ms} ms after Ctrl+C, not within a second"
echo "windows smoke test: ok (accepted: OK; ended ${stop_ms} ms after Ctrl+C, exit 0)"
