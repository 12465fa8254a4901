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
test_name="windows smoke test"
. "$(dirname "$(realpath "$0")")/common.sh"

controller_pid=
wine_pid=
cleanup() {
  [ -n "$controller_pid" ] && kill -KILL "$controller_pid" 2>/dev/null
  [ -n "$wine_pid" ] && kill -KILL "$wine_pid" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT

make_install_tree credflow-controller.exe
configure_console
cd "$run/Controller"
start_console_controller

reply=$(echo "Secret1" | timeout 30 "$admin" notify --port "$port" --user alice --system WINSMOKE --password-stdin --timeout 20)
[ "$reply" = "accepted: OK" ] || fail "notify got \"$reply\", not \"accepted: OK\""

find_console_controller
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
# A crash while the process ended would be reported there once the session
# is over, even though the exit status was 0.
timeout 60 wineserver -w
crashes=$(grep -h "wine: Unhandled" "$run/console.txt" 2>/dev/null)
[ -z "$crashes" ] || fail "the controller crashed: $crashes"
echo "windows smoke test: ok (accepted: OK; ended ${stop_ms} ms after Ctrl+C, exit 0)"
