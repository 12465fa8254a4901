# What the Windows tests under Wine share, sourced by each at its start
# after it has set test_name (its name in messages) and win_module (the Windows
# build's module folder): the Wine prefix checked, run (a fresh folder for
# the test's install tree), errors, fail, and the steps of bringing the
# controller up in console mode. Every Wine call has a time limit.
: "${WINEPREFIX:?WINEPREFIX must name a Wine prefix}"
export WINEDEBUG=-all
run=$(mktemp -d)
# The error output of the Windows programs that a test sends there.
errors=$run/wine-errors.txt

fail() {
  echo "$test_name: $*"
  [ -f "$run/console.txt" ] && tail -n 30 "$run/console.txt"
  [ -s "$errors" ] && tail -n 10 "$errors"
  exit 1
}

# An install tree in $run: the named programs of $win_module in Controller,
# with its scripts.
make_install_tree() {
  local program
  mkdir -p "$run/Controller/Scripts" "$run/KOR Perl/bin" "$run/KOR Utilities"
  for program in "$@"; do
    cp "$win_module/$program" "$run/Controller/" || fail "no $program"
  done
  cp "$win_module"/Scripts/* "$run/Controller/Scripts/" || fail "no scripts"
}

# The controller's configuration for console mode, on a port of the
# system's choosing: start_console_controller reads it back into port. A
# port picked here and bound later could be taken in between.
configure_console() {
  port=
  printf 'port 0\nconsole 1\nappend 1\ndebug 1\n' >"$run/Controller/credflow-controller.cfg"
}

# Starts credflow-controller.exe -debug from the current folder, for at most
# 60 seconds, its console output in $run/console.txt, and waits until it is
# running; port is the one it listens on. wine_pid is the process that
# timeout started.
start_console_controller() {
  timeout 60 wine credflow-controller.exe -debug >"$run/console.txt" 2>&1 &
  wine_pid=$!
  for _ in $(seq 1 300); do
    port=$(sed -n 's/.*) listening on [0-9.]*:\([0-9][0-9]*\).*/\1/p' "$run/console.txt" 2>/dev/null | tail -n1)
    [ -n "$port" ] && grep -q "New state = Running" "$run/console.txt" && return 0
    kill -0 "$wine_pid" 2>/dev/null || fail "the controller ended before it listened: $(tail -n 5 "$run/console.txt")"
    sleep 0.1
  done
  fail "the controller did not listen within 30 seconds"
}

# The Windows process of the controller that start_console_controller
# started (Wine runs it in the process that timeout started), which Wine
# gives the Ctrl+C of a SIGINT: its pid in controller_pid.
find_console_controller() {
  controller_pid=
  for _ in $(seq 1 50); do
    controller_pid=$(pgrep -P "$wine_pid" -f '^credflow-controller.exe' | head -n1)
    [ -n "$controller_pid" ] && return 0
    sleep 0.1
  done
  fail "no credflow-controller.exe process"
}
