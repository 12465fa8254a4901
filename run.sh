#!/usr/bin/env bash
# Builds the controller and starts it in console mode on the sample site
# (build/dist/), showing its log as it is written. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
./test.sh deps
cmake -S . -B build >/dev/null
cmake --build build -j "$jobs" >/dev/null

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
