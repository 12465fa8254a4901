#!/usr/bin/env bash
# Old-password checks (flag 0x40) against the Windows controller under Wine,
# from the Linux credflow-admin notify over loopback: the controller, its
# pool of logon helpers and the connection's log, each answer of the
# system's logon with its reply and its log line.
#   tests/windows/logon.sh WINDOWS_BUILD_DIR LINUX_CREDFLOW_ADMIN
# Wine has no LogonUserExW: the helper here is credflow-ntlm-double.exe of
# the tests, the logon helper with a stand-in of the system's logon in it
# (tests/windows/logon/LogonDouble.cpp), named by CREDFLOW_NTLM_HELPER. Then
# the controller's own credflow-ntlm.exe, which under Wine refuses every
# check: it never takes a password it could not check for a right one.
# WINEPREFIX names the Wine prefix to use (made ready by the caller).
set -uo pipefail
win_build=$(realpath "$1")
win_module=$win_build/dist/Controller
admin=$(realpath "$2")
test_name="windows logon test"
. "$(dirname "$(realpath "$0")")/common.sh"

wine_pid=
cleanup() {
  [ -n "$wine_pid" ] && kill -KILL "$wine_pid" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT

make_install_tree credflow-controller.exe credflow-ntlm.exe
mkdir -p "$run/double"
cp "$win_build/tests/windows/logon/credflow-ntlm-double.exe" "$run/double/" || fail "no credflow-ntlm-double.exe"
configure_console
cd "$run/Controller"
log="KOR CredFlow Logfile.txt"

# Ctrl+C to the controller; its helpers end with it, and with them the
# prefix's last process.
stop_controller() {
  local controller_pid status
  find_console_controller
  kill -INT "$controller_pid"
  wait "$wine_pid"
  status=$?
  wine_pid=
  [ "$status" = 0 ] || fail "exit status $status after Ctrl+C"
  timeout 30 wineserver -w || fail "a process of the controller outlived it"
}

# check N DOMAIN USER PASSWORD REPLY [INFO]: the Nth request's reply, and
# its block in the log: the state's Info line (or none) and the status. Each
# check names a domain of its own.
check() {
  local n=$1 domain=$2 user=$3 password=$4 want=$5 info=${6:-} reply block= tag status
  reply=$(printf '%s\n' "$password" | timeout 30 "$admin" notify --port "$port" --user "$user" --system "$domain" \
          --validate-old --password-stdin --timeout 20)
  [ "$reply" = "$want" ] || fail "$domain\\$user ($n): \"$reply\", not \"$want\""
  # The connection's block: the lines of its number in the log.
  for _ in $(seq 1 100); do
    tag=$(grep -aF "Domain ....: $domain" "$log" 2>/dev/null | tail -n1 | cut -d' ' -f1)
    [ -n "$tag" ] && block=$(grep -aF "$tag " "$log") && break
    sleep 0.05
  done
  [ -n "$block" ] || fail "$domain\\$user ($n): no old-password block in the log"
  if [ -n "$info" ]; then
    grep -qF "Info ..: $info" <<<"$block" || fail "$domain\\$user ($n): no \"Info ..: $info\" in: $block"
  else
    ! grep -q "Info ..: " <<<"$block" || fail "$domain\\$user ($n): a state where there is none: $block"
  fi
  if [ "$want" = "accepted: " ]; then status="Status ....: (1) "; else status="Error .: Status ....: (0) ${want#rejected: }"; fi
  grep -qF "$status" <<<"$block" || fail "$domain\\$user ($n): no \"$status\" in: $block"
  # Passwords never reach the log.
  ! grep -qF "$password" "$log" || fail "the password of $domain\\$user is in the log"
}

export CREDFLOW_NTLM_HELPER
CREDFLOW_NTLM_HELPER=$(winepath -w "$run/double/credflow-ntlm-double.exe" 2>/dev/null)
start_console_controller
right=Right-0ld
accepted="accepted: "
denied="rejected: Invalid username or password"
n=0
while IFS='|' read -r domain user password want info; do
  n=$((n + 1))
  [ "$domain" = CORP ] && domain=CORP$n
  check "$n" "$domain" "$user" "$password" "$want" "$info"
done <<EOF_CASES
CORP|plain|$right|$accepted|
CORP|plain|Wr0ng-1|$denied|
CORP|must-change|$right|$accepted|The password must be changed at the next logon
CORP|must-change|Wr0ng-2|$denied|
CORP|password-expired|$right|$accepted|The password has expired
CORP|password-expired|Wr0ng-3|$denied|
CORP|account-expired|$right|$denied|The account has expired
CORP|account-expired|Wr0ng-4|$denied|
CORP|disabled|$right|$denied|The account is disabled
CORP|disabled|Wr0ng-5|$denied|
CORP|locked-out|$right|$denied|The account is locked out
CORP|locked-out|Wr0ng-6|$denied|The account is locked out
CORP|logon-hours|$right|$denied|The account may not log on at this time
CORP|not-shown|$right|$denied|The system reported a logon that its token does not show
NODC|plain|$right|rejected: Invalid or unreachable domain|
EOF_CASES
stop_controller

# The controller's own helper: under Wine the system has no logon to ask.
unset CREDFLOW_NTLM_HELPER
start_console_controller
n=$((n + 1))
check "$n" WINE alice "$right" "$denied" "The logon failed with error 127 - The specified procedure could not be found."
stop_controller
crashes=$(grep -h "wine: Unhandled" "$run/console.txt" 2>/dev/null)
[ -z "$crashes" ] || fail "a program crashed: $crashes"
echo "windows logon test: ok ($n old-password checks, each reply and log line as it should be)"
