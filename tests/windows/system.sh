#!/usr/bin/env bash
# The Windows programs under Wine against the system's own parts: the
# registry, the command interpreter and the Service Control Manager.
#   tests/windows/system.sh WINDOWS_MODULE_DIR LINUX_MODULE_DIR
# WINEPREFIX names a Wine prefix made ready by the caller. Every Wine call
# has a time limit.
#
# 1. credflow-admin.exe reg add/query/export/import on the registry, with
#    non-ASCII names and values; an import whose last key cannot be made
#    (a key below a volatile one) changes nothing.
# 2. A validation request runs the sample script through cmd.exe: the batch
#    file's redirections, PATH with PATHEXT, and TarvoxPerl.exe, a stand-in
#    of the tests' own (no Windows Perl is at hand), which answers as the
#    sample script does for the password's length.
# 3. An agent session from the Windows controller to the Linux credflow-agent
#    over loopback: a forwarding request, the tests' main analysis naming the
#    agent, the controller's key store written by credflow-admin.exe keys,
#    and the agent running the common script with real Perl.
#    Then the agent stops: the change for it is queued, and credflow-admin.exe
#    retry list, run from another folder, shows it in the data folder.
# 4. -install, a start and a stop through the Service Control Manager (net
#    start / net stop), one request answered meanwhile, and -remove (the
#    second one fails with exit 1).
# A Windows program that crashes fails the test even when every check
# passed: Wine reports the crash on the program's error output, and every
# Windows program here writes that to a file of the test's.
set -uo pipefail
win_module=$(realpath "$1")
linux=$(realpath "$2")
admin=$linux/credflow-admin
here=$(dirname "$(realpath "$0")")
test_name="windows system test"
. "$here/common.sh"

wine_pid=
agent_pid=
cleanup() {
  [ -n "$wine_pid" ] && { pkill -KILL -P "$wine_pid" 2>/dev/null; kill -KILL "$wine_pid" 2>/dev/null; }
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null
  timeout 30 wine net stop "KOR CredFlow Controller" >/dev/null 2>&1
  [ -f "$run/Controller/credflow-controller.exe" ] &&
    (cd "$run/Controller" && timeout 30 wine credflow-controller.exe -remove >/dev/null 2>&1)
  rm -rf "$run"
}
trap cleanup EXIT
reg() { timeout 30 wine "$run/Controller/credflow-admin.exe" reg "$@" 2>>"$errors"; }

make_install_tree credflow-controller.exe credflow-admin.exe
x86_64-w64-mingw32-g++-posix -O1 -static -Wall -Wextra -Werror -o "$run/KOR Perl/bin/TarvoxPerl.exe" \
  "$here/stand-in/TarvoxPerl.cpp" || fail "the stand-in interpreter does not build"

# The Wine session is the test's own: once the caller's programs have ended,
# the first program started here starts the session's services.exe with the
# error output of the test, and the service's report of a crash reaches it.
timeout 60 wineserver -w

# ---- 1. The registry.
key='HKLM\SOFTWARE\Tarvox Test Ä'
reg add "$key" /v 'Grüße' /t REG_SZ /d 'Grüße ☃' /f >/dev/null || fail "reg add failed"
reg query "$key" | grep -q 'Grüße    REG_SZ    Grüße ☃' || fail "reg query does not show the value: $(reg query "$key")"
reg export "$key" "$run/export.reg" /y >/dev/null || fail "reg export failed"
iconv -f UTF-16 -t UTF-8 "$run/export.reg" | grep -q '^"Grüße"="Grüße ☃"' || fail "the export lacks the value"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox Test Ä]\r\n"Grüße"=-\r\n"neu"="wert"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox Test Ä\\Sub ö]\r\n"x"=dword:00000005\r\n' >"$run/good.reg"
{ cat "$run/good.reg"; printf '\r\n[HKEY_LOCAL_MACHINE\\HARDWARE\\Tarvox Test]\r\n"y"="z"\r\n'; } >"$run/bad.reg"
reg import "$run/bad.reg" >/dev/null 2>&1 && fail "an import with a key that cannot be made succeeded"
shown=$(reg query "$key" /s)
{ echo "$shown" | grep -q 'Grüße    REG_SZ' && ! echo "$shown" | grep -q 'neu' && ! echo "$shown" | grep -q 'Sub ö'; } ||
  fail "a failed import left changes: $shown"
reg import "$run/good.reg" >/dev/null || fail "reg import failed"
shown=$(reg query "$key" /s)
{ echo "$shown" | grep -q 'neu    REG_SZ    wert' && echo "$shown" | grep -q 'x    REG_DWORD    0x5' &&
  ! echo "$shown" | grep -q 'Grüße'; } || fail "the import is not in the registry: $shown"
reg delete "$key" /f >/dev/null
echo "windows system test: registry ok (add, query, export, import all or nothing)"

# ---- 2. and 3.: the controller in console mode, with an agent on Linux.
mkdir -p "$run/agent"
printf 'port 0\naddress 127.0.0.1\nallow 127.0.0.0/8\nkeyfile keys\nworkdir work\nlogfile agent.log\nperl %s\ntimeout 60\nidletimeout 60\n' \
  "$(command -v perl)" >"$run/agent/credflow-agent.cfg"
(umask 077; echo "Win-Key-0ne/2026" >"$run/agent/keys")
CREDFLOW_TEST_ACCOUNTS="$run/agent/accounts.txt" "$linux/credflow-agent" --config "$run/agent/credflow-agent.cfg" \
  --foreground >"$run/agent/output.txt" 2>&1 &
agent_pid=$!
agent_port=
for _ in $(seq 1 100); do
  agent_port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$run/agent/output.txt" | tail -n1)
  [ -n "$agent_port" ] && break
  sleep 0.1
done
[ -n "$agent_port" ] || fail "the agent did not listen: $(cat "$run/agent/output.txt")"
echo "Win-Key-0ne/2026" | timeout 30 wine "$run/Controller/credflow-admin.exe" keys set 0 /f >/dev/null 2>>"$errors" ||
  fail "the key cannot be stored"
cat >"$run/Controller/Common_Test.txt" <<'PERL'
use strict;
use warnings;

sub ChangePassword {
    my ($user, $password) = @_;
    open(my $f, '>>', $ENV{CREDFLOW_TEST_ACCOUNTS}) or do { print "{{SE cannot write: $!\n"; return 0; };
    print $f "$user $password\n";
    close($f);
    print "{{OK Password changed for $user\n";
    return 1;
}
PERL
printf '#\n# The tests main analysis, for the stand-in interpreter.\n# stand-in agent: 127.0.0.1 %s Linux agent\n' \
  "$agent_port" >"$run/Controller/Scripts/Main_Analysis.txt"
reg add 'HKLM\SOFTWARE\Tarvox AG\KORCredFlow\Controller\Settings' /v 'Settings strCommon2' /t REG_SZ \
  /d "Z:$(echo "$run/Controller/Common_Test.txt" | tr / '\\')" /f >/dev/null || fail "the common script cannot be named"

configure_console
reg add 'HKLM\SOFTWARE\Tarvox AG\KORCredFlow\Controller\Settings' /v 'Settings m_bValidation' /t REG_DWORD /d 1 /f \
  >/dev/null || fail "the validation setting cannot be written"
cd "$run/Controller"
start_console_controller
notify() { echo "$2" | timeout 30 "$admin" notify --port "$port" --user "$1" --system WINTEST --password-stdin \
  --validate-new --timeout 20; }
reply=$(notify alice short1)
[ "$reply" = "rejected: The new password must be at least 8 characters long." ] || fail "short password: \"$reply\""
reply=$(notify alice Longer-Secret1)
[ "$reply" = "accepted: OK" ] || fail "long password: \"$reply\""
grep -q "TarvoxPerl stand-in: .* lines of .*KOR-0-1-CredFlow-PERL-Script.pl" "$run/console.txt" ||
  fail "the database script did not run under the stand-in"
echo "windows system test: validation through cmd.exe ok (rejected and accepted)"

reply=$(echo "Longer-Secret3" | timeout 60 "$admin" notify --port "$port" --user 'CORP\dave' --system CORP \
  --password-stdin --forward --timeout 50)
[ "$reply" = "accepted: OK" ] || fail "forwarding: \"$reply\""
# The reply goes out first; the distribution follows.
for _ in $(seq 1 300); do
  grep -q "Ok ....: Password changed for dave" "$run/console.txt" && break
  sleep 0.1
done
grep -qx "dave Longer-Secret3" "$run/agent/accounts.txt" 2>/dev/null ||
  fail "the agent did not change the password: $(tail -n 5 "$run/agent/output.txt")"
grep -q "Ok ....: Password changed for dave" "$run/console.txt" || fail "the agent's answer is not in the log"
echo "windows system test: agent session ok (Windows controller to the Linux credflow-agent)"

# ---- 3b. The retry list: the agent stops, a change for it is queued, and
# credflow-admin.exe retry list, started from another folder, shows the
# controller's entry in the data folder below the common application data.
product='HKLM\SOFTWARE\Tarvox AG\KORCredFlow'
reg add "$product" /v Retry-Failed-Connex /t REG_DWORD /d 1 /f >/dev/null &&
  reg add "$product" /v Retry-Every-Minutes /t REG_DWORD /d 60 /f >/dev/null &&
  reg add "$product" /v Retry-Give-Up-Hours /t REG_DWORD /d 600 /f >/dev/null || fail "the retry values cannot be set"
kill "$agent_pid" 2>/dev/null
wait "$agent_pid" 2>/dev/null
agent_pid=
reply=$(echo "Queued-Secret4" | timeout 60 "$admin" notify --port "$port" --user 'CORP\erin' --system CORP \
  --password-stdin --forward --timeout 50)
[ "$reply" = "accepted: OK" ] || fail "forwarding to the stopped agent: \"$reply\""
listing=
for _ in $(seq 1 200); do
  listing=$(cd / && timeout 30 wine "$run/Controller/credflow-admin.exe" retry list 2>>"$errors" | tr -d '\r')
  echo "$listing" | grep -qF 'Username ....: CORP\erin' && break
  sleep 0.1
done
echo "$listing" | grep -q "Entries ...: 1" || fail "retry list does not show the queued entry: $listing"
echo "$listing" | grep -qF 'Username ....: CORP\erin' || fail "retry list does not show the user: $listing"
echo "$listing" | grep -qiF 'Retry file: C:\ProgramData\KOR\CredFlow\retry-list.journal' ||
  fail "the retry file is not in the common application data: $listing"
echo "$listing" | grep -q "Queued-Secret4" && fail "retry list shows the password"
echo "windows system test: retry list ok (the service's entry, from another folder)"
pkill -INT -P "$wine_pid" 2>/dev/null
wait "$wine_pid" 2>/dev/null
wine_pid=
kill "$agent_pid" 2>/dev/null
wait "$agent_pid" 2>/dev/null
agent_pid=

# ---- 4. The service.
timeout 30 wine credflow-controller.exe -install manual >"$run/install.txt" 2>&1 || fail "-install: $(cat "$run/install.txt")"
# The service binds a port of the system's choosing too: its start line
# in the log file says which.
starts=$(grep -c ") listening on " "KOR CredFlow Logfile.txt" 2>/dev/null)
timeout 60 wine net start "KOR CredFlow Controller" >/dev/null 2>>"$errors" || fail "net start failed"
for _ in $(seq 1 100); do
  timeout 20 wine sc query "KOR CredFlow Controller" 2>>"$errors" | grep -q RUNNING &&
    [ "$(grep -c ") listening on " "KOR CredFlow Logfile.txt" 2>/dev/null)" -gt "${starts:-0}" ] && break
  sleep 0.1
done
port=$(sed -n 's/.*) listening on [0-9.]*:\([0-9][0-9]*\).*/\1/p' "KOR CredFlow Logfile.txt" | tail -n1)
reply=$(notify bob Longer-Secret2)
[ "$reply" = "accepted: OK" ] || fail "the service answered \"$reply\""
timeout 60 wine net stop "KOR CredFlow Controller" >/dev/null 2>>"$errors" || fail "net stop failed"
# Wine's net stop returns once the service has the stop request, not once it
# has stopped.
stopped=
for _ in $(seq 1 100); do
  timeout 20 wine sc query "KOR CredFlow Controller" 2>>"$errors" | grep -q STOPPED && { stopped=1; break; }
  sleep 0.1
done
[ -n "$stopped" ] || fail "the service did not stop"
timeout 30 wine credflow-controller.exe -remove >/dev/null 2>>"$errors" || fail "-remove failed"
timeout 30 wine credflow-controller.exe -remove >/dev/null 2>>"$errors" && fail "a second -remove succeeded"
grep -q "From bob on WINTEST" "KOR CredFlow Logfile.txt" || fail "the service's request is not in the log file"
echo "windows system test: service ok (-install, net start, a request, net stop, -remove)"

# ---- Crash reports. The session ends first, so that every program of it,
# the service's process among them, has written all it will.
timeout 60 wineserver -w
crashes=$(grep -h "wine: Unhandled" "$errors" "$run/console.txt" "$run/install.txt" 2>/dev/null)
[ -z "$crashes" ] || fail "a Windows program crashed: $crashes"
echo "windows system test: no crash reports"
