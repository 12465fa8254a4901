#!/usr/bin/env bash
# Builds the controller and starts it in console mode on the sample site
# (build/dist/), showing its log as it is written. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
./test.sh run-deps
# The programs only: the tests and benchmarks (and what they need) are test.sh's.
cmake -S . -B build -DCREDFLOW_TESTS=OFF -DCREDFLOW_BENCH=OFF >/dev/null
cmake --build build -j "$jobs" >/dev/null

# The controller's working folder for script runs is one of its own, inside
# the build tree, as a service gets its own from its unit.
export TEMP="$PWD/build/run-temp"
install -d -m 0700 "$TEMP"
cd build/dist/Controller
log="KOR CredFlow Logfile.txt"   # the sample site's configuration appends to one file
touch "$log"
start=$(( $(stat -c %s "$log") + 1 ))
tail -c "+$start" -F "$log" 2>/dev/null &
tailer=$!
trap 'kill "$tailer" 2>/dev/null || true' EXIT

echo "Starting $(pwd)/credflow-controller -debug (log: $(pwd)/$log)"
status=0
./credflow-controller -debug || status=$?
sleep 0.3   # let the last lines reach the screen
echo "credflow-controller ended with exit code $status"
exit "$status"
