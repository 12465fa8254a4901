#!/usr/bin/env bash
# credflow-agent.exe under Wine, served by the Linux controller and by the
# Windows controller, and credflow-setpw.exe.
#   tests/windows/agent.sh WINDOWS_MODULE_DIR LINUX_MODULE_DIR
# WINEPREFIX names a Wine prefix made ready by the caller. Every Wine call
# has a time limit. With CREDFLOW_TEST_KEEP naming a folder, the test's
# files are copied there at the end.
#
# The agent's host is a tree of its own: Agent/ with the agent, its
# configuration and its key file (made with an owner-only access list by a
# helper of the test: Wine's icacls changes nothing), and "KOR Perl/bin"
# with TarvoxPerl.exe, a launcher of the test's that runs the system's Perl
# (stand-in/PerlLauncher.cpp says why it is needed), so that the batch the
# controller sends runs the test's common script with a real Perl: it writes
# the user and an MD5 of the password to a file.
#
# 1. credflow-setpw.exe with the account and the password on standard input,
#    against a stand-in netapi32.dll that records the call (Wine's
#    NetUserSetInfo is not implemented).
# 2. The Linux controller serves the agent: the session's lines in order,
#    the DOS dumps among them, and the user and digest written; then the
#    built-in administrator, a wrong key, a controller address the agent
#    does not serve, a script past the agent's time limit, and a session
#    whose requests a relay (replay-relay.py) replaces by a recorded one's.
# 3. The Windows controller serves the agent.
# 4. -install, net start, a session, net stop, -remove.
set -uo pipefail
win_module=$(realpath "$1")
linux=$(realpath "$2")
admin=$linux/credflow-admin
here=$(dirname "$(realpath "$0")")
test_name="windows agent test"
. "$here/common.sh"

agent_pid=
linux_pid=
wine_pid=
relay_pid=
cleanup() {
  [ -n "$relay_pid" ] && kill -KILL "$relay_pid" 2>/dev/null
  [ -n "$agent_pid" ] && { pkill -KILL -P "$agent_pid" 2>/dev/null; kill -KILL "$agent_pid" 2>/dev/null; }
  [ -n "$wine_pid" ] && { pkill -KILL -P "$wine_pid" 2>/dev/null; kill -KILL "$wine_pid" 2>/dev/null; }
  [ -n "$linux_pid" ] && kill -KILL "$linux_pid" 2>/dev/null
  timeout 30 wine net stop "KOR CredFlow Agent" >/dev/null 2>&1
  [ -f "$host/Agent/credflow-agent.exe" ] &&
    (cd "$host/Agent" && timeout 30 wine credflow-agent.exe -remove >/dev/null 2>&1)
  [ -n "${CREDFLOW_TEST_KEEP:-}" ] && cp -r "$run" "$CREDFLOW_TEST_KEEP"
  rm -rf "$run"
}
trap cleanup EXIT
mingw() { x86_64-w64-mingw32-g++-posix -O1 -static -Wall -Wextra -Werror "$@"; }
# Waits up to 30 seconds for a line matching the pattern in the file.
wait_for() {
  for _ in $(seq 1 300); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ---- The agent's host.
host=$run/host
mkdir -p "$host/Agent" "$host/KOR Perl/bin"
for program in credflow-agent.exe credflow-setpw.exe; do
  cp "$win_module/$program" "$host/Agent/" || fail "no $program"
done
mingw -municode -o "$host/KOR Perl/bin/TarvoxPerl.exe" "$here/stand-in/PerlLauncher.cpp" || fail "the Perl launcher does not build"
export CREDFLOW_TEST_PERL
CREDFLOW_TEST_PERL=$(command -v perl)
mingw -shared -o "$host/Agent/netapi32.dll" "$here/stand-in/netapi32.cpp" || fail "the stand-in netapi32 does not build"
mingw -municode -o "$run/owner-only.exe" "$here/stand-in/owner-only.cpp" || fail "the key file helper does not build"
# The agent's first start binds a port of the system's choosing; its later
# starts take that one again, which the controllers' scripts name.
agent_port=
key="Win-Agent-Key/2026"
printf 'port 0\naddress 127.0.0.1\nallow 127.0.0.1\nkeyfile keys\nworkdir work\nlogfile agent.log\ntimeout 3\n' \
  >"$host/Agent/credflow-agent.cfg"
export CREDFLOW_TEST_ACCOUNTS=$run/accounts.txt
cp "$here/common-test.pl" "$run/Common_Test.txt"
md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }

# The agent in the foreground, its output in $host/Agent/output.txt.
start_agent() {
  # The last run's lines must not be taken for this one's.
  rm -f "$host/Agent/output.txt"
  (cd "$host/Agent" && exec timeout 120 wine credflow-agent.exe --foreground >output.txt 2>&1) &
  agent_pid=$!
  wait_for "$host/Agent/output.txt" "listening on port ${agent_port:-[0-9]}" ||
    fail "the agent did not listen: $(cat "$host/Agent/output.txt")"
  if [ -z "$agent_port" ]; then
    agent_port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$host/Agent/output.txt" | head -n1)
    sed -i "s/^port .*/port $agent_port/" "$host/Agent/credflow-agent.cfg"
  fi
}
stop_agent() {
  pkill -INT -P "$agent_pid" 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  agent_pid=
}

# A key file others may read is refused.
echo "$key" >"$host/Agent/keys"
(cd "$host/Agent" && timeout 30 wine credflow-agent.exe --foreground >output.txt 2>&1) &&
  fail "the agent started with a key file others may read"
grep -q "may be used by other accounts" "$host/Agent/output.txt" || fail "no reason for the key file's refusal: $(cat "$host/Agent/output.txt")"
rm "$host/Agent/keys"
echo "$key" | timeout 30 wine "$run/owner-only.exe" 'Z:'"$(echo "$host/Agent/keys" | tr / '\\')" ||
  fail "the key file cannot be made"

# ---- 1. credflow-setpw.exe.
setpw() {
  (cd "$host/Agent" && WINEDLLOVERRIDES="netapi32=n" CREDFLOW_TEST_NETAPI_LOG="$run/netapi.txt" \
    timeout 30 wine credflow-setpw.exe 2>&1) | tr -d '\r'
}
out=$(printf 'alice\nN3w Secret\n' | setpw) || fail "credflow-setpw: $out"
[ "$out" = "Password changed for alice" ] || fail "credflow-setpw said \"$out\""
out=$(printf 'nosuch\nN3w Secret\nOld Secret\n' | setpw) && fail "credflow-setpw changed an unknown account"
echo "$out" | grep -q "the password of nosuch was not changed: .*(code 2221)" || fail "no system text: $out"
out=$(printf 'administrator\nN3w Secret\n' | setpw) && fail "credflow-setpw changed Administrator"
echo "$out" | grep -q "is refused: a protected account" || fail "Administrator: $out"
grep -qx "NetUserSetInfo server (none) level 1003 account alice password N3w Secret" "$run/netapi.txt" ||
  fail "the set was not made as recorded: $(cat "$run/netapi.txt")"
grep -qx "NetUserChangePassword domain (none) account nosuch old Old Secret new N3w Secret" "$run/netapi.txt" ||
  fail "the change was not made as recorded: $(cat "$run/netapi.txt")"
[ "$(grep -c "Administrator\|administrator" "$run/netapi.txt")" = 0 ] || fail "Administrator reached the system"
[ "$(grep -c "^Net" "$run/netapi.txt")" = 2 ] || fail "calls were made that should not have been: $(cat "$run/netapi.txt")"
grep "^command line:" "$run/netapi.txt" | grep -q "Secret" && fail "a password stood on the command line"
# The rules of credflow-setpw.cfg: a further account refused, Administrator
# permitted.
printf '# rules\nrefuse Kiosk\npermit Administrator\n' >"$host/Agent/credflow-setpw.cfg"
out=$(printf 'kiosk\nN3w Secret\n' | setpw) && fail "credflow-setpw changed a refused account"
echo "$out" | grep -q "kiosk is refused: a protected account" || fail "refuse: $out"
out=$(printf 'Administrator\nAdm1n Secret\n' | setpw) || fail "a permitted Administrator: $out"
grep -qx "NetUserSetInfo server (none) level 1003 account Administrator password Adm1n Secret" "$run/netapi.txt" ||
  fail "the permitted Administrator did not reach the system"
printf 'refuse\n' >"$host/Agent/credflow-setpw.cfg"
out=$(printf 'bob\nN3w Secret\n' | setpw) && fail "credflow-setpw ran with a configuration it cannot read"
rm "$host/Agent/credflow-setpw.cfg"
echo "windows agent test: credflow-setpw ok (the password on standard input; Administrator refused unless permitted)"

# ---- 2. The Linux controller serves the agent.
lin=$run/linux
mkdir -p "$lin/Controller/Scripts" "$lin/KOR Perl/bin" "$lin/tmp"
for program in credflow-controller credflow-cmd credflow-admin; do cp "$linux/$program" "$lin/Controller/"; done
cp "$linux"/Scripts/* "$lin/Controller/Scripts/"
ln -s "$(command -v perl)" "$lin/KOR Perl/bin/TarvoxPerl"
export CREDFLOW_REGISTRY=$lin/registry.reg
printf 'port 0\nconsole 1\nappend 1\nlogfile 1\ndebug 1\n' >"$lin/Controller/credflow-controller.cfg"
start_agent
# A relay that replays the first session it carries in every later one.
python3 "$here/replay-relay.py" 0 "$agent_port" "$run/relay-port" &
relay_pid=$!
wait_for "$run/relay-port" "[0-9]" || fail "the relay did not start"
relay_port=$(cat "$run/relay-port")
# The test's main analysis: one agent, the Windows host's, reached through
# the relay for the users "relay..."; a user named "slow" gets a line that
# outlasts the agent's time limit.
cat >"$lin/Controller/Scripts/Main_Analysis.txt" <<PERL
my \$user = \$input_username; \$user =~ s/^.*\\\\//;
my \$port = \$user =~ /^relay/ ? $relay_port : $agent_port;
print "{{++ 127.0.0.1 \$port Windows agent\\n";
print "ChangePassword('\$user', '\$input_password');\\n";
print "sleep 8;\\n" if \$user eq 'slow';
print "{{--\\n";
PERL
settings='HKLM\SOFTWARE\Tarvox AG\KORCredFlow\Controller\Settings'
"$lin/Controller/credflow-admin" reg add "$settings" /v 'Settings strCommon4' /t REG_SZ /d "$run/Common_Test.txt" /f >/dev/null &&
  "$lin/Controller/credflow-admin" reg add "$settings" /v 'Settings m_nVerbose' /t REG_DWORD /d 1 /f >/dev/null &&
  echo "$key" | "$lin/Controller/credflow-admin" keys set 0 /f >/dev/null || fail "the Linux controller cannot be set up"
(cd "$lin/Controller" && TEMP="$lin/tmp" exec timeout 120 ./credflow-controller -debug >"$lin/console.txt" 2>&1) &
linux_pid=$!
wait_for "$lin/console.txt" ") listening on [0-9.]*:[0-9]" || fail "the Linux controller did not start: $(tail "$lin/console.txt")"
linux_port=$(sed -n 's/.*) listening on [0-9.]*:\([0-9][0-9]*\).*/\1/p' "$lin/console.txt" | head -n1)

forward() {  # controller port, user, password
  echo "$3" | timeout 60 "$admin" notify --port "$1" --user "CORP\\$2" --system CORP --password-stdin --forward --timeout 50
}
log=$lin/Controller/"KOR CredFlow Logfile.txt"
reply=$(forward "$linux_port" dave 'Pa$$ "W0rd" 1')
[ "$reply" = "accepted: OK" ] || fail "forwarding: \"$reply\""
wait_for "$log" "Agent: Windows agent> Disconnected" || fail "the session did not end: $(tail -n 40 "$log")"
grep -qx "dave $(md5 'Pa$$ "W0rd" 1')" "$CREDFLOW_TEST_ACCOUNTS" ||
  fail "the script did not write the user and digest: $(cat "$CREDFLOW_TEST_ACCOUNTS" 2>&1); $(tail -n 20 "$host/Agent/agent.log")"
# The session's lines in order.
order=$(tr -d '\r' <"$log" | grep -o "Agent: Windows agent> \(Connected to\|Connection secured with MKAP\|Platform is .*\|Main Script executed\|DOS Script\|DOS Errors\|DOS Output\|Script\|Errors\|Output\|Disconnected\)" |
  sed 's/Connected to.*/Connected to/' | uniq | paste -sd'|')
expected="Agent: Windows agent> Connected to|Agent: Windows agent> Connection secured with MKAP|Agent: Windows agent> Platform is Windows 2000/NT (Workstation)|Agent: Windows agent> Main Script executed|Agent: Windows agent> DOS Script|Agent: Windows agent> DOS Errors|Agent: Windows agent> DOS Output|Agent: Windows agent> Script|Agent: Windows agent> Errors|Agent: Windows agent> Output|Agent: Windows agent> Disconnected"
[ "$order" = "$expected" ] || fail "the session's lines: $order"
grep -q "DOS Command file to run the PERL script CredFlow-" "$log" || fail "the DOS output is not in the log"
grep -q "Ok ....: Password changed for dave" "$log" || fail "the script's answer is not in the log"
grep -q 'W0rd' "$log" "$host/Agent/agent.log" && fail "the password reached a log"
# Only the file of the controller times taken stays.
[ "$(ls -A "$host/Agent/work")" = "freshness" ] || fail "the working folder kept files: $(ls -R "$host/Agent/work")"
echo "windows agent test: the Linux controller serves credflow-agent.exe (lines in order, DOS dumps, script ran)"

# The built-in administrator is refused before the script runs.
reply=$(forward "$linux_port" Administrator 'Admin-Secret1')
[ "$reply" = "accepted: OK" ] || fail "forwarding for Administrator: \"$reply\""
wait_for "$host/Agent/agent.log" "the account Administrator is refused (rule: the built-in administrator" ||
  fail "the agent did not refuse Administrator: $(tail -n 5 "$host/Agent/agent.log")"
grep -q "^Administrator " "$CREDFLOW_TEST_ACCOUNTS" && fail "a script for Administrator ran"

# A wrong key, and a controller address the agent does not serve.
probe() { timeout 60 "$lin/Controller/credflow-admin" agent probe "$1" --port "$agent_port" 2>&1; }
out=$(probe 127.0.0.1) || fail "probe: $out"
echo "$out" | grep -q "Platform is Windows 2000/NT (Workstation)$" || fail "probe said \"$out\""
echo "Another-Key/2026" | "$lin/Controller/credflow-admin" keys set 0 /f >/dev/null
secured=$(grep -c "connection secured" "$host/Agent/agent.log")
out=$(probe 127.0.0.1) && fail "a wrong key was served"
echo "$out" | grep -q "Access denied" || fail "wrong key: \"$out\""
wait_for "$host/Agent/agent.log" "Handshake failed: .*security key mismatch" || fail "the agent did not log the wrong key"
[ "$(grep -c "connection secured" "$host/Agent/agent.log")" = "$secured" ] || fail "the agent took a wrong key"
echo "$key" | "$lin/Controller/credflow-admin" keys set 0 /f >/dev/null
stop_agent
sed -i 's/^allow .*/allow 127.0.0.2/' "$host/Agent/credflow-agent.cfg"
start_agent
out=$(probe 127.0.0.1) && fail "a controller address the agent does not serve was served"
wait_for "$host/Agent/agent.log" "Refused 127.0.0.1:[0-9]*: not a controller address" ||
  fail "the agent did not log the refusal: $out"
stop_agent
sed -i 's/^allow .*/allow 127.0.0.1/' "$host/Agent/credflow-agent.cfg"
start_agent

# A script past the time limit: the batch and the Perl it started are ended.
reply=$(forward "$linux_port" slow 'Slow-Secret1')
[ "$reply" = "accepted: OK" ] || fail "forwarding for slow: \"$reply\""
wait_for "$host/Agent/agent.log" "stopped at its time limit of 3 seconds" || fail "the slow script was not stopped: $(tail -n 5 "$host/Agent/agent.log")"
wait_for "$log" "Error executing script - .*time limit of 3 seconds" || fail "the controller was not told of the time limit"
# The batch and the launcher are ended with the job; Wine cannot put the
# Linux Perl the launcher started into it, so that one is ended here.
for pid in $(pgrep -f 'TarvoxPerl-[0-9]*\.out'); do
  [[ "$(readlink "/proc/$pid/cwd")" == "$host"/* ]] && kill -KILL "$pid" 2>/dev/null
done
# A recorded session's requests replayed into a later session run nothing.
reply=$(forward "$linux_port" relay1 'Relay-Secret-1')
[ "$reply" = "accepted: OK" ] || fail "forwarding through the relay: \"$reply\""
wait_for "$CREDFLOW_TEST_ACCOUNTS" "^relay1 " || fail "the session through the relay did not run"
# The agent logs the run once its reply is out.
sleep 0.5
runs=$(grep -c "Request 15 (run script)" "$host/Agent/agent.log")
reply=$(forward "$linux_port" relay1 'Relay-Secret-2')
[ "$reply" = "accepted: OK" ] || fail "forwarding through the relay: \"$reply\""
# The session is bound to its handshake: the recorded 16 does not decipher.
wait_for "$host/Agent/agent.log" "does not decipher under this session's keys (replayed from another session" ||
  fail "the agent did not refuse the replay: $(tail -n 5 "$host/Agent/agent.log")"
wait_for "$log" "Error .: Error sending script - " || fail "the controller did not report the failed session"
[ "$(grep -c "^relay1 " "$CREDFLOW_TEST_ACCOUNTS")" = 1 ] || fail "a replayed request ran: $(cat "$CREDFLOW_TEST_ACCOUNTS")"
[ "$(grep -c "Request 15 (run script)" "$host/Agent/agent.log")" = "$runs" ] || fail "the agent ran a replayed request"
echo "windows agent test: wrong key, address not served, time limit and a replayed session as on Linux"
kill "$linux_pid" 2>/dev/null
wait "$linux_pid" 2>/dev/null
linux_pid=
unset CREDFLOW_REGISTRY

# ---- 3. The Windows controller serves the agent.
make_install_tree credflow-controller.exe credflow-admin.exe
mingw -o "$run/KOR Perl/bin/TarvoxPerl.exe" "$here/stand-in/TarvoxPerl.cpp" || fail "the stand-in interpreter does not build"
printf '#\n# The tests main analysis, for the stand-in interpreter.\n# stand-in agent: 127.0.0.1 %s Windows agent\n' \
  "$agent_port" >"$run/Controller/Scripts/Main_Analysis.txt"
wreg() { timeout 30 wine "$run/Controller/credflow-admin.exe" reg "$@" 2>>"$errors"; }
wreg add "$settings" /v 'Settings strCommon4' /t REG_SZ /d "Z:$(echo "$run/Common_Test.txt" | tr / '\\')" /f >/dev/null &&
  echo "$key" | timeout 30 wine "$run/Controller/credflow-admin.exe" keys set 0 /f >/dev/null 2>>"$errors" ||
  fail "the Windows controller cannot be set up"
configure_console
cd "$run/Controller"
start_console_controller
reply=$(forward "$port" erin 'Erin-Secret1')
[ "$reply" = "accepted: OK" ] || fail "forwarding from the Windows controller: \"$reply\""
wait_for "$run/console.txt" "Ok ....: Password changed for erin" || fail "no session: $(tail -n 20 "$run/console.txt")"
grep -qx "erin $(md5 'Erin-Secret1')" "$CREDFLOW_TEST_ACCOUNTS" || fail "the Windows controller's session did not run the script"
pkill -INT -P "$wine_pid" 2>/dev/null
wait "$wine_pid" 2>/dev/null
wine_pid=
cd "$run"
echo "windows agent test: the Windows controller serves credflow-agent.exe"
stop_agent

# ---- 4. The service.
(cd "$host/Agent" && timeout 30 wine credflow-agent.exe -install) >"$run/install.txt" 2>&1 ||
  fail "-install: $(cat "$run/install.txt")"
timeout 60 wine net start "KOR CredFlow Agent" >/dev/null 2>>"$errors" || fail "net start failed"
out=
for _ in $(seq 1 100); do
  out=$(CREDFLOW_REGISTRY=$lin/registry.reg probe 127.0.0.1) && break
  sleep 0.2
done
echo "$out" | grep -q "Platform is Windows 2000/NT (Workstation)$" || fail "the service answered \"$out\""
timeout 60 wine net stop "KOR CredFlow Agent" >/dev/null 2>>"$errors" || fail "net stop failed"
wait_for "$host/Agent/agent.log" "credflow-agent stopped" || fail "the service did not stop"
(cd "$host/Agent" && timeout 30 wine credflow-agent.exe -remove) >/dev/null 2>>"$errors" || fail "-remove failed"
(cd "$host/Agent" && timeout 30 wine credflow-agent.exe -remove) >/dev/null 2>&1 && fail "a second -remove succeeded"
echo "windows agent test: service ok (-install, net start, a session, net stop, -remove)"

timeout 60 wineserver -w
crashes=$(grep -h "wine: Unhandled" "$errors" "$host/Agent/output.txt" "$run/console.txt" "$run/install.txt" 2>/dev/null)
[ -z "$crashes" ] || fail "a Windows program crashed: $crashes"
echo "windows agent test: no crash reports"
