#!/usr/bin/env bash
# Installs what is missing (Debian packages, as root), builds and runs every
# test: the Release build (what a packager builds, benchmarks included), the
# Windows build cross-built with MinGW-w64 and run under Wine, the ASan+UBSan
# build and the TSan build of the tests, then a short run of every fuzz
# target. The full run also builds the Debian packages and has lintian
# check them. Warnings are fatal in every one of these builds.
#   ./test.sh            everything
#   ./test.sh quick      the normal build only
#   ./test.sh windows    the normal build and the Windows build
#   ./test.sh deps       only install what is missing
#   ./test.sh run-deps   only install what building and running the controller need
set -euo pipefail
cd "$(dirname "$0")"
here=$(pwd)
mode=${1:-all}
jobs=$(nproc)

# What building and running the controller need (run.sh installs these only):
# the compiler and CMake, Perl for the scripts, OpenSSL, and the GSSAPI with its
# NTLM mechanism for the old-password checks.
run_packages=(cmake make g++ libssl-dev perl libgssapi-krb5-2 gss-ntlmssp)
# What the tests, benchmarks, fuzz targets, packages and the Windows build add.
packages=("${run_packages[@]}" clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
          libbenchmark-dev systemd iproute2 logrotate
          samba-ad-dc samba-ad-provision libnss-wrapper scdoc dpkg-dev lintian
          python3-gpg gnupg krb5-user
          g++-mingw-w64-x86-64-posix wine wine64 procps python3-prometheus-client)
[ "$mode" = run-deps ] && packages=("${run_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages (run as root to install them): ${missing[*]}" >&2
    exit 1
  fi
fi
[ "$mode" = deps ] || [ "$mode" = run-deps ] && exit 0

# The old-password tests' domain controllers are copies of one provisioned
# domain, made by the first test that needs it and shared by every suite.
export CREDFLOW_DC_TEMPLATE="$here/build/dc-template"

passed=0
failed=0
run_suite() {  # name, build dir, cmake options...
  local name=$1 dir=$2
  shift 2
  echo "=== $name ==="
  cmake -S "$here" -B "$dir" -DCREDFLOW_TESTS=ON -DCREDFLOW_BENCH=OFF -DCREDFLOW_WERROR=ON "$@" >/dev/null
  if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A6 "error:|Error [0-9]" "$dir/build.log" | head -n 80
    echo "$name: build FAILED"
    failed=$((failed + 1))
    return
  fi
  local log="$dir/ctest.log"
  if ctest --test-dir "$dir" -j "$jobs" --output-on-failure >"$log" 2>&1; then
    grep -E "tests passed|Total Test time" "$log"
  else
    grep -E "\(Failed\)|\(Timeout\)|\(SEGFAULT\)|\(Subprocess aborted\)|tests passed" "$log" | tail -n 40
  fi
  local p f
  p=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$log" | tail -n1)
  if [ -z "$p" ]; then failed=$((failed + 1)); return; fi
  f=${p#* }; p=${p% *}
  passed=$((passed + p - f)); failed=$((failed + f))
}

# The Windows build: cross-built, then its unit tests, a smoke test of the
# controller (against the Linux credflow-admin of the build above) and the
# test of the system's own parts (registry, cmd.exe, the Service Control
# Manager, an agent session to the Linux credflow-agent), TLS from the
# Windows notify to the Linux controller, the test of the password filter
# and its client service, that of credflow-agent.exe and
# credflow-setpw.exe, and the old-password checks through the logon helper
# under Wine,
# in a prefix of its own made afresh. Every Wine call has a time limit: the
# tests have ctest's, the rest timeout's.
run_windows() {
  local root status
  root=$(mktemp -d)
  export WINEPREFIX="$root/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  echo "=== Windows prefix for Wine ==="
  if timeout 300 wineboot -i >"$root/wineboot.log" 2>&1; then
    run_suite "tests of the Windows build under Wine" build-win \
      -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
    if [ -x build-win/dist/Controller/credflow-controller.exe ]; then
      status=0
      tests/windows/smoke.sh build-win/dist/Controller build/dist/Controller/credflow-admin || status=$?
      if [ "$status" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
      status=0
      tests/windows/system.sh build-win/dist/Controller build/dist/Controller || status=$?
      if [ "$status" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
      status=0
      tests/windows/tls.sh build-win/dist/Controller build/dist/Controller || status=$?
      if [ "$status" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
      status=0
      tests/windows/filter.sh build-win build/dist/Controller || status=$?
      if [ "$status" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
      status=0
      tests/windows/agent.sh build-win/dist/Controller build/dist/Controller || status=$?
      if [ "$status" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
      status=0
      tests/windows/logon.sh build-win build/dist/Controller/credflow-admin || status=$?
      if [ "$status" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    fi
  else
    tail -n 20 "$root/wineboot.log"
    echo "wineboot FAILED"
    failed=$((failed + 1))
  fi
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$root"
  unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
}

# What a packager builds: the optimiser's own warnings show only at -O3.
run_suite "tests (Release build)" build -DCMAKE_BUILD_TYPE=Release -DCREDFLOW_BENCH=ON
if [ "$mode" != quick ]; then
  run_windows
fi
if [ "$mode" != quick ] && [ "$mode" != windows ]; then
  # The Debian packages, from the Release build's tree, and lintian's verdict
  # on them (its errors fail; overrides are the packages' own). The units'
  # ratings are the ones the package tests hold them to.
  echo "=== Debian packages ==="
  rm -rf build/packages
  if cmake --build build --target package >build/package.log 2>&1 &&
     lintian --fail-on error build/packages/*.deb >build/lintian.log 2>&1; then
    echo "packages: $(cd build/packages && echo *.deb), lintian: $(grep -c '^W:' build/lintian.log || true) warnings, no errors"
    passed=$((passed + 1))
  else
    tail -n 30 build/package.log; cat build/lintian.log 2>/dev/null
    echo "packages: FAILED"
    failed=$((failed + 1))
  fi
  for unit in build/packaging/kor-credflow-*.service; do
    systemd-analyze security --offline=true "$unit" 2>/dev/null | grep 'Overall exposure' || true
  done

  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "tests under ASan+UBSan" build-asan -DCMAKE_BUILD_TYPE=Debug -DCREDFLOW_SANITIZE=ON
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite "tests under TSan" build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCREDFLOW_TSAN=ON

  echo "=== fuzz targets (short runs) ==="
  CC=clang CXX=clang++ cmake -S "$here" -B build-fuzz -DCREDFLOW_FUZZ=ON -DCREDFLOW_TESTS=OFF -DCREDFLOW_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  if ! cmake --build build-fuzz -j "$jobs" >build-fuzz/build.log 2>&1; then
    grep -E -B2 -A6 "error:|Error [0-9]" build-fuzz/build.log | head -n 80
    echo "fuzz targets: build FAILED"
    failed=$((failed + 1))
  fi
  # The targets run side by side, as many at a time as there are processors;
  # each is one process for its whole time, so on a small machine this halves
  # the wall time of the stage. Results are reported in the targets' order.
  fuzz_one() {  # target; leaves 0 or 1 in build-fuzz/NAME.rc
    local f=$1 name corpus seeds
    name=$(basename "$f")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="fuzz/seeds/${name#fuzz_}"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/ 2>/dev/null || true
    if "$f" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 "$corpus" >"build-fuzz/$name.log" 2>&1; then
      echo 0 >"build-fuzz/$name.rc"
    else
      echo 1 >"build-fuzz/$name.rc"
    fi
  }
  targets=()
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    targets+=("$f")
    rm -f "build-fuzz/$(basename "$f").rc"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$f" &
  done
  wait || true
  for f in "${targets[@]}"; do
    name=$(basename "$f")
    if [ "$(cat "build-fuzz/$name.rc" 2>/dev/null)" = 0 ]; then
      echo "$name: ok ($(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "build-fuzz/$name.log" | tail -n1)s)"
      passed=$((passed + 1))
    else
      echo "$name: FAILED"; tail -n 30 "build-fuzz/$name.log"
      failed=$((failed + 1))
    fi
  done
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
