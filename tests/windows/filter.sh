#!/usr/bin/env bash
# The Windows password filter under Wine, against the Linux controller and
# credflow-agent on loopback. A harness of the tests' own (harness/) loads
# credflow-filter.dll with LoadLibrary and calls its three entries with
# UNICODE_STRINGs, as the security authority does; credflow-client.exe runs
# in the console (--foreground) as the client service.
#   tests/windows/filter.sh WINDOWS_BUILD_DIR LINUX_MODULE_DIR
# WINEPREFIX names a Wine prefix made ready by the caller. Every Wine call
# has a time limit.
#
# 1. The DLL's exports and imports (objdump): the three entries by name, only
#    the system's DLLs, no C++ or MinGW run-time DLL.
# 2. -install and -remove edit "Notification Packages" exactly, twice each,
#    with other packages in the list; -install puts the DLL into the system
#    folder, whence the harness loads it by name from then on.
# 3. PasswordFilter with "validate" 1: a short password refused and a long
#    one accepted by the Linux controller's validation script; a hung
#    controller makes it return within "validate-timeout", as "unanswered"
#    says.
# 4. PasswordChangeNotify with the service stopped returns within a few
#    milliseconds; machine, krbtgt and excluded accounts are not spooled; a
#    spool folder open to others is not used.
# 5. The service, started and stopped through Wine's service manager,
#    forwards the spooled changes (a set with @CHANGE 0) to the controller, which hands them to the agent: the agent's proof file
#    holds each account with its new password's digest. An entry that does
#    not unseal is set aside.
# 6. The controller down: the change stays spooled and arrives once the
#    controller is back.
# 7. The service SIGKILLed in the middle of a stream of changes and started
#    again: the controller gets every change, and the agent ends with the
#    newest.
# 8. No password in the clear in the spool, the client's log or the
#    controller's log; no crash report.
set -uo pipefail
win_build=$(realpath "$1")
linux=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
: "${WINEPREFIX:?WINEPREFIX must name a Wine prefix}"
export WINEDEBUG=-all
run=$(mktemp -d)
errors=$run/wine-errors.txt
client_dir=$win_build/dist/Client
harness=$win_build/tests/windows/filter-harness.exe
winadmin=$win_build/dist/Controller/credflow-admin.exe
test_name="windows filter test"
client_log=$run/data/client.log

controller_pid=
agent_pid=
service_pid=
hung_pid=
fail() {
  echo "$test_name: $*"
  [ -f "$client_log" ] && tail -n 20 "$client_log"
  [ -f "$run/service.txt" ] && tail -n 10 "$run/service.txt"
  [ -s "$errors" ] && tail -n 10 "$errors"
  exit 1
}
stop_service() {
  [ -n "$service_pid" ] || return 0
  { pkill -KILL -P "$service_pid"; kill -KILL "$service_pid"; wait "$service_pid"; } 2>/dev/null
  service_pid=
}
stop_controller() {
  [ -n "$controller_pid" ] || return 0
  { kill -INT "$controller_pid"; wait "$controller_pid"; } 2>/dev/null
  controller_pid=
}
cleanup() {
  local p
  stop_service
  for p in "$controller_pid" "$agent_pid" "$hung_pid"; do
    [ -n "$p" ] && { kill -KILL "$p"; wait "$p"; } 2>/dev/null
  done
  timeout 30 wine "$client_dir/credflow-client.exe" -remove >/dev/null 2>&1
  timeout 30 wine "$winadmin" reg delete 'HKLM\SOFTWARE\Tarvox AG\KORCredFlow\Client' /f >/dev/null 2>&1
  [ -n "${CREDFLOW_KEEP_RUN:-}" ] || rm -rf "$run"
}
trap cleanup EXIT

# Waits up to $2 tenths of a second for the command in $1 to succeed.
wait_for() {
  local i
  for i in $(seq 1 "$2"); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
reg() { timeout 30 wine "$winadmin" reg "$@" 2>>"$errors"; }
key='HKLM\SOFTWARE\Tarvox AG\KORCredFlow\Client'
lsa='HKLM\SYSTEM\CurrentControlSet\Control\Lsa'
dll=$(winpath "$client_dir/credflow-filter.dll")
# The harness: "$1" the call, its words after; the password on standard input.
filter_call() { local pw=$1; shift; echo "$pw" | timeout 60 wine "$harness" "$dll" "$@" 2>>"$errors" | tr -d "\r"; return "${PIPESTATUS[1]}"; }

# ---- 1. Exports and imports.
objdump=x86_64-w64-mingw32-objdump
exports=$($objdump -p "$client_dir/credflow-filter.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^\s*\[ *[0-9]*\] \([A-Za-z]*\)$/\1/p' | sort | tr '\n' ' ')
[ "$exports" = "InitializeChangeNotify PasswordChangeNotify PasswordFilter " ] || fail "exports: $exports"
imports=$($objdump -p "$client_dir/credflow-filter.dll" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
for d in $imports; do
  case $d in
    kernel32.dll|advapi32.dll|crypt32.dll|bcrypt.dll|ws2_32.dll|netapi32.dll|msvcrt.dll) ;;
    *) fail "the DLL imports $d, which is not one of the system's own DLLs (imports: $imports)" ;;
  esac
done
echo "$test_name: exports ($exports) and imports ($imports) ok"

# ---- 2. "Notification Packages".
packages() { reg query "$lsa" /v 'Notification Packages' | sed -n 's/.*REG_MULTI_SZ    //p' | tr -d '\r'; }
reg add "$lsa" /v 'Notification Packages' /t REG_MULTI_SZ /d 'scecli\0rassfm' /f >/dev/null || fail "reg add Lsa"
cd "$client_dir"
for i in 1 2; do
  timeout 30 wine credflow-client.exe -install manual >"$run/install.txt" 2>>"$errors" || fail "-install $i: $(cat "$run/install.txt")"
  [ "$(packages)" = 'scecli\0rassfm\0credflow-filter' ] || fail "after -install $i: $(packages)"
done
grep -q "is installed already" "$run/install.txt" || fail "the second -install did not see the service: $(cat "$run/install.txt")"
grep -q "credflow-filter.dll is in place already" "$run/install.txt" || fail "the second -install copied the DLL again"
cmp -s "$client_dir/credflow-filter.dll" "$WINEPREFIX/drive_c/windows/system32/credflow-filter.dll" ||
  fail "-install did not copy the DLL into the system folder"
for i in 1 2; do
  timeout 30 wine credflow-client.exe -remove >"$run/remove.txt" 2>>"$errors" || fail "-remove $i: $(cat "$run/remove.txt")"
  [ "$(packages)" = 'scecli\0rassfm' ] || fail "after -remove $i: $(packages)"
done
grep -q "is not installed" "$run/remove.txt" || fail "the second -remove found a service: $(cat "$run/remove.txt")"
echo "$test_name: -install and -remove ok (\"Notification Packages\" exact, twice each; the DLL in the system folder)"
# From here on the harness loads the DLL by name, from the system folder,
# as the security authority does.
dll=credflow-filter.dll
cd "$run"

# ---- The Linux side: the agent, then the controller, whose main analysis
# names the agent and whose common script writes the agent's proof file.
mkdir -p "$run/agent" "$run/lc/Controller/Scripts" "$run/lc/temp" "$run/lc/KOR Perl/bin"
printf 'port 0\naddress 127.0.0.1\nallow 127.0.0.0/8\nkeyfile keys\nworkdir work\nlogfile agent.log\nperl %s\ntimeout 60\nidletimeout 60\n' \
  "$(command -v perl)" >"$run/agent/credflow-agent.cfg"
(umask 077; echo "Filter-Key-0ne/2027" >"$run/agent/keys")
proof=$run/agent/proof.txt
CREDFLOW_TEST_ACCOUNTS=$proof "$linux/credflow-agent" --config "$run/agent/credflow-agent.cfg" --foreground \
  >"$run/agent/output.txt" 2>&1 &
agent_pid=$!
wait_for 'agent_port=$(sed -n "s/.*listening on port \([0-9]*\).*/\1/p" "$run/agent/output.txt" | tail -n1); [ -n "$agent_port" ]' 100 ||
  fail "the agent did not listen: $(cat "$run/agent/output.txt")"

lc=$run/lc/Controller
for p in credflow-controller credflow-cmd credflow-ntlm credflow-admin; do cp "$linux/$p" "$lc/"; done
cp "$linux"/Scripts/* "$lc/Scripts/"
ln -s "$(command -v perl)" "$run/lc/KOR Perl/bin/TarvoxPerl"
export CREDFLOW_REGISTRY=$lc/registry.reg
cp "$here/common-test.pl" "$lc/Common_Test.txt"
sed -i "/# --- agents ---/,/# --- end of agents ---/c\\# --- agents ---\\n    [ '127.0.0.1', $agent_port, 'Test agent', ['*'], ['*'] ],\\n# --- end of agents ---" \
  "$lc/Scripts/Main_Analysis.txt"
settings='HKLM\SOFTWARE\Tarvox AG\KORCredFlow\Controller\Settings'
"$lc/credflow-admin" reg add "$settings" /v 'Settings m_bValidation' /t REG_DWORD /d 1 /f >/dev/null &&
"$lc/credflow-admin" reg add "$settings" /v 'Settings m_nVerbose' /t REG_DWORD /d 1 /f >/dev/null &&
"$lc/credflow-admin" reg add "$settings" /v 'Settings strCommon2' /d "$lc/Common_Test.txt" /f >/dev/null &&
echo "Filter-Key-0ne/2027" | "$lc/credflow-admin" keys set 0 /f >/dev/null || fail "the controller's settings"
# Retries on, as a site runs it: a change queued behind a delivery in
# flight waits in the retry list.
product='HKLM\SOFTWARE\Tarvox AG\KORCredFlow'
for v in Retry-Failed-Connex:1 Retry-Every-Minutes:1 Retry-Give-Up-Hours:60; do
  "$lc/credflow-admin" reg add "$product" /v "${v%%:*}" /t REG_DWORD /d "${v#*:}" /f >/dev/null || fail "the retry settings"
done
# The controller's first start binds a port of the system's choosing; it
# starts again on that one, which the client is configured with.
printf 'port 0\nconsole 1\nappend 1\ndebug 1\n' >"$lc/credflow-controller.cfg"
start_controller() {
  (cd "$lc" && TEMP=$run/lc/temp exec ./credflow-controller -debug >>"$run/lc/console.txt" 2>&1) &
  controller_pid=$!
  wait_for "[ \$(grep -c ') listening on [0-9.]*:[0-9]' '$run/lc/console.txt') -ge $1 ]" 300 ||
    fail "the controller did not start: $(tail -n 20 "$run/lc/console.txt")"
}
start_controller 1
port=$(sed -n 's/.*) listening on [0-9.]*:\([0-9][0-9]*\).*/\1/p' "$run/lc/console.txt" | head -n1)
sed -i "s/^port .*/port $port/" "$lc/credflow-controller.cfg"

# ---- The client's configuration.
reg add "$key" /v controller /t REG_MULTI_SZ /d "127.0.0.1:$port" /f >/dev/null &&
reg add "$key" /v validate /t REG_DWORD /d 1 /f >/dev/null &&
reg add "$key" /v timeout /t REG_DWORD /d 10 /f >/dev/null &&
reg add "$key" /v exclude /t REG_MULTI_SZ /d 'svc-*\0test-excluded' /f >/dev/null &&
reg add "$key" /v domain /d CORP /f >/dev/null &&
reg add "$key" /v spool /d "$(winpath "$run/data/spool")" /f >/dev/null &&
reg add "$key" /v log /d "$(winpath "$run/data/client.log")" /f >/dev/null || fail "the client's key cannot be written"
client_log=$run/data/client.log
spooled() { ls "$run/data/spool" 2>/dev/null | grep -c '\.cfs$'; }
# Fails when a file holds the password, as 8-bit text or as UTF-16.
no_password() {
  local pw=$1 f wide
  shift
  wide=$(printf '%s' "$pw" | iconv -f ASCII -t UTF-16LE | od -An -tx1 | tr -d ' \n')
  for f in "$@"; do
    [ -f "$f" ] || continue
    grep -qF "$pw" "$f" && fail "$pw is in $f"
    od -An -tx1 "$f" | tr -d ' \n' | grep -q "$wide" && fail "$pw is in $f as UTF-16"
  done
  return 0
}

# ---- 3. The check.
out=$(filter_call short1 check alice) && fail "a short password was accepted: $out"
echo "$out" | grep -q refused || fail "the short password: $out"
grep -q "refused the new password of alice: The new password must be at least 8 characters long." "$client_log" ||
  fail "the refusal is not in the client's log"
out=$(filter_call Longer-Secret1 check alice) || fail "a long password was refused: $out"
grep -q "accepted the new password of alice" "$client_log" || fail "the acceptance is not in the client's log"
# A machine account's and an excluded account's new passwords go to no
# controller: even the controller's refusal of a short one never comes.
for account in 'PC01$' svc-backup; do
  out=$(filter_call short2 check "$account") || fail "the check of $account was refused: $out"
done
grep -q "From alice on CORP" "$lc/KOR CredFlow Logfile.txt" || fail "the controller's log does not show the checks"
grep -q "From PC01\$\|From svc-backup" "$lc/KOR CredFlow Logfile.txt" && fail "a skipped account's password reached the controller"
echo "$test_name: PasswordFilter ok (refused and accepted by the controller)"

python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
' >"$run/hung.txt" &
hung_pid=$!
wait_for '[ -s "$run/hung.txt" ]' 50 || fail "the hung controller did not listen"
hung_port=$(cat "$run/hung.txt")
reg add "$key" /v controller /t REG_MULTI_SZ /d "127.0.0.1:$hung_port" /f >/dev/null
reg add "$key" /v validate-timeout /t REG_DWORD /d 3 /f >/dev/null
for policy in accept refuse; do
  reg add "$key" /v unanswered /d $policy /f >/dev/null
  out=$(filter_call Longer-Secret2 check alice)
  ms=$(echo "$out" | sed -n 's/^ms \([0-9]*\).*/\1/p')
  verdict=$(echo "$out" | head -n1)
  { [ "$policy" = accept ] && [ "$verdict" = accepted ]; } || { [ "$policy" = refuse ] && [ "$verdict" = refused ]; } ||
    fail "a hung controller with unanswered $policy: $verdict"
  [ "$ms" -ge 2500 ] && [ "$ms" -le 3500 ] || fail "PasswordFilter returned after $ms ms with a hung controller, not within 3 s"
  echo "$test_name: hung controller, unanswered $policy: $verdict after $ms ms (limit 3000 ms)"
done
grep -q "no controller checked the new password of alice within 3 s" "$client_log" || fail "no line for the hung controller"
{ kill -KILL "$hung_pid"; wait "$hung_pid"; } 2>/dev/null; hung_pid=
reg add "$key" /v controller /t REG_MULTI_SZ /d "127.0.0.1:$port" /f >/dev/null
reg delete "$key" /v unanswered /f >/dev/null
reg add "$key" /v validate /t REG_DWORD /d 0 /f >/dev/null

# ---- 4. Notifications with the service stopped.
max_ms=0
min_ms=100000
for account in bob 'PC01$' krbtgt svc-backup test-excluded; do
  out=$(filter_call "Bob-Secret-$account" change "$account" 1105 set) || fail "change of $account: $out"
  ms=$(echo "$out" | sed -n 's/^notify ms \([0-9]*\).*/\1/p')
  [ "$ms" -gt "$max_ms" ] && max_ms=$ms
  [ "$ms" -lt "$min_ms" ] && min_ms=$ms
  [ "$account" = bob ] && spool_ms=$ms
done
[ "$(spooled)" = 1 ] || fail "$(spooled) changes spooled, not the one of bob"
# A spool folder whose list is not its own (made as any folder is) is not
# used: nothing is written there, and the log says why.
mkdir -p "$run/data/open-spool"
reg add "$key" /v spool /d "$(winpath "$run/data/open-spool")" /f >/dev/null
out=$(filter_call Bob-Secret-open change bob 1105) || fail "change of bob into an open spool: $out"
[ -z "$(ls "$run/data/open-spool")" ] || fail "a change was written into a spool folder open to others"
grep -q "the change of bob cannot be handed to the client service: .*open-spool may be used by other accounts" "$client_log" ||
  fail "the open spool folder is not in the log: $(tail -n 2 "$client_log")"
reg add "$key" /v spool /d "$(winpath "$run/data/spool")" /f >/dev/null
# Nor is a log folder another account could change: nothing is written there.
mkdir -p "$run/open-log"
reg add "$key" /v log /d "$(winpath "$run/open-log/client.log")" /f >/dev/null
out=$(filter_call Bob-Secret-open change krbtgt 502) || fail "change of krbtgt with an open log folder: $out"
[ -z "$(ls "$run/open-log")" ] || fail "the filter wrote into a log folder open to others"
reg add "$key" /v log /d "$(winpath "$client_log")" /f >/dev/null
# Each call is the first of a new process here (its first thread included),
# on a machine that may be busy: bob's, which spools, shows what a hand-over
# costs; none waits for anything.
[ "$spool_ms" -le 250 ] && [ "$max_ms" -le 1000 ] ||
  fail "PasswordChangeNotify took $spool_ms ms to spool, $min_ms to $max_ms ms in all"
grep -q "the change of krbtgt is not reported: the key distribution account" "$client_log" &&
grep -q "the change of svc-backup is not reported: excluded by name" "$client_log" || fail "the skipped accounts are not in the log"
echo "$test_name: PasswordChangeNotify ok with the service stopped ($spool_ms ms to spool, $min_ms to $max_ms ms in all; machine, krbtgt, excluded not spooled; an open spool folder not used)"

# ---- 5. The service forwards.
start_service() {
  timeout 300 wine "$client_dir/credflow-client.exe" --foreground >>"$run/service.txt" 2>>"$errors" &
  service_pid=$!
}
in_proof() { grep -qx "$1 $(printf '%s' "$2" | md5sum | cut -d' ' -f1)" "$proof" 2>/dev/null; }
# An entry that does not unseal (damaged, or sealed on another machine) is
# set aside, and the changes after it go on.
printf 'not sealed' >"$run/data/spool/change-0000000000000000-00000000-00000000.cfs"
# Here the service runs under Wine's service manager; later steps run it in
# the console, where the test knows its process.
svc="KOR CredFlow Client"
timeout 30 wine "$client_dir/credflow-client.exe" -install manual >"$run/install.txt" 2>>"$errors" || fail "-install: $(cat "$run/install.txt")"
timeout 60 wine net start "$svc" >/dev/null 2>>"$errors" || fail "net start failed"
wait_for 'in_proof bob Bob-Secret-bob' 300 || fail "the change of bob did not reach the agent"
timeout 60 wine net stop "$svc" >/dev/null 2>>"$errors" || fail "net stop failed"
wait_for 'grep -q "\[credflow-client\] Info ..: stopped" "$client_log"' 100 || fail "the service did not stop"
timeout 30 wine "$client_dir/credflow-client.exe" -remove >/dev/null 2>>"$errors" || fail "-remove failed"
grep -q "change-0000000000000000-00000000-00000000.cfs does not unseal: .*; the entry is set aside" "$client_log" ||
  fail "the damaged entry is not in the log"
ls "$run/data/spool" | grep -q '^change-0000000000000000-00000000-00000000\.cfs\.damaged' || fail "the damaged entry was not set aside"
wait_for 'grep -q "accepted the set of bob" "$client_log"' 50 || fail "the service's line is not in the log"
wait_for '[ "$(spooled)" = 0 ]' 50 || fail "the spool still holds $(spooled) changes"
grep -q "Change/set ..: Set" "$lc/KOR CredFlow Logfile.txt" 2>/dev/null ||
  wait_for 'grep -q "Change/set ..: Set" "$lc/KOR CredFlow Logfile.txt"' 50 || fail "the controller did not see a set"
grep -q "PC01\|krbtgt\|svc-backup" "$proof" && fail "a skipped account reached the agent"
echo "$test_name: forwarding ok (a set through the service, net start and net stop, to the agent's proof file)"
start_service

# ---- 6. The controller down.
stop_controller
out=$(filter_call Carol-Secret-1 change carol 1106) || fail "change of carol: $out"
wait_for 'grep -q "the change of carol waits" "$client_log"' 100 || fail "the service did not report the waiting change"
[ "$(spooled)" = 1 ] || fail "the change of carol is not spooled"
no_password Carol-Secret-1 "$run"/data/spool/*
start_controller 2
wait_for 'in_proof carol Carol-Secret-1' 300 || fail "the change of carol did not arrive once the controller was back"
echo "$test_name: controller down ok (spooled, delivered once it was back)"

# ---- 7. The service killed in the middle of a stream: six changes spooled
# while it is stopped, then it is started and SIGKILLed as soon as it has
# forwarded the first, and started again.
stop_service
for i in 1 2 3 4 5 6; do
  out=$(filter_call "Dave-Secret-$i" change dave 1107) || fail "change $i of dave: $out"
done
start_service
wait_for 'grep -q "accepted the change of dave" "$client_log"' 300 || fail "the service forwarded nothing of dave"
stop_service
before=$(grep -c "accepted the change of dave" "$client_log")
start_service
# Every change left the client: the controller accepted each one (one may
# be sent twice, when the kill came between the accept and the removal).
wait_for '[ "$(grep -c "accepted the change of dave" "$client_log")" -ge 6 ]' 300 ||
  fail "the client forwarded $(grep -c "accepted the change of dave" "$client_log") of the 6 changes of dave"
wait_for '[ "$(spooled)" = 0 ]' 50 || fail "the spool still holds $(spooled) changes"
# The agent ends with the newest password: the controller drops an older
# change of an account that a newer one overtook.
newest="dave $(printf '%s' Dave-Secret-6 | md5sum | cut -d' ' -f1)"
wait_for '[ "$(grep "^dave " "$proof" | tail -n1)" = "$newest" ]' 600 ||
  fail "the agent does not end with the newest password of dave: $(grep '^dave ' "$proof" | tail -n1)"
echo "$test_name: the service SIGKILLed after $before of 6 changes and started again ok (none lost)"
stop_service

# ---- 8. No password in the clear (the spool was looked at in 6., while it
# held a change).
for pw in short1 short2 Bob-Secret-open Longer-Secret1 Longer-Secret2 Bob-Secret-bob Carol-Secret-1 Dave-Secret-1 Dave-Secret-6; do
  no_password "$pw" "$client_log" "$run/service.txt" "$lc/KOR CredFlow Logfile.txt"
done
echo "$test_name: no password in the spool, the client's log or the controller's log"

stop_controller
timeout 60 wineserver -w
crashes=$(grep -h "wine: Unhandled" "$errors" "$run/service.txt" 2>/dev/null)
[ -z "$crashes" ] || fail "a Windows program crashed: $crashes"
echo "$test_name: ok"
