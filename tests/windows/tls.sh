#!/usr/bin/env bash
# TLS between the Windows programs under Wine and the Linux controller:
# credflow-admin.exe notify over Schannel, against the Linux controller's
# OpenSSL on a free loopback port, with certificates made here with the
# openssl command line.
#   tests/windows/tls.sh WINDOWS_MODULE_DIR LINUX_MODULE_DIR
# WINEPREFIX names a Wine prefix made ready by the caller. Every Wine call
# has a time limit.
#
# 1. A request over TLS with the site CA: accepted, and the controller's
#    block shows TLS and no client certificate.
# 2. A CA file of another CA, and a host name the controller's certificate
#    does not carry: refused by the Windows client before anything is sent.
# 3. The Windows controller with its certificate in the machine store (put
#    there by the harness cert-import.exe). Where Wine's Schannel has no
#    server side, the controller refuses TLS clients with that reason in their
#    block and still answers plain ones, and the handshakes of step 4 are
#    skipped with the reason printed.
# 4. Where it has one: the Linux notify and Python's ssl module (through a
#    relay that takes a plain packet and sends it on over TLS) with a client
#    certificate, and the Windows notify, against the Windows controller.
set -uo pipefail
win_module=$(realpath "$1")
win_build=$(realpath "$win_module/../..")
linux=$(realpath "$2")
test_name="windows tls test"
. "$(dirname "$(realpath "$0")")/common.sh"

linux_pid=
wine_pid=
cleanup() {
  [ -n "$linux_pid" ] && { kill -KILL "$linux_pid"; wait "$linux_pid"; } 2>/dev/null
  [ -n "$wine_pid" ] && { pkill -KILL -P "$wine_pid"; kill -KILL "$wine_pid"; wait "$wine_pid"; } 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT

# ---- The certificates.
pki=$run/pki
mkdir -p "$pki"
(
  cd "$pki" || exit 1
  for name in ca other; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout $name.key \
      -out $name.pem -subj "/O=Corp/CN=$name CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" || exit 1
  done
  printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' >server.ext
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj "/O=Corp/CN=controller" &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
      -out server.pem || exit 1
  # The Windows controller's: RSA, the kind Wine's store imports.
  openssl req -newkey rsa:2048 -nodes -keyout winserver.key -out winserver.csr -subj "/O=Corp/CN=wincontroller" &&
    openssl x509 -req -in winserver.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
      -out winserver.pem &&
    openssl pkcs12 -export -in winserver.pem -inkey winserver.key -out winserver.pfx -passout pass:pfx || exit 1
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\nsubjectAltName=DNS:dc01.corp.example\n' >client.ext
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout client.key -out client.csr \
    -subj "/O=Corp/CN=dc01.corp.example" &&
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile client.ext \
      -out client.pem
) >"$run/openssl.txt" 2>&1 || fail "openssl: $(tail -n 3 "$run/openssl.txt")"

# ---- The Linux controller, in an install tree of its own.
lin=$run/linux
mkdir -p "$lin/Controller/Scripts" "$lin/KOR Perl/bin" "$lin/temp"
for program in credflow-controller credflow-cmd; do cp "$linux/$program" "$lin/Controller/" || fail "no $program"; done
cp "$linux/Scripts/DefineDatabase.txt" "$lin/Controller/Scripts/"
echo '1;' >"$lin/Controller/Scripts/Main_Analysis.txt"
ln -s "$(command -v perl)" "$lin/KOR Perl/bin/TarvoxPerl"
lport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'port %s\nconsole 1\nappend 1\n' "$lport" >"$lin/Controller/credflow-controller.cfg"
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings]\r\n'
  printf '"Settings strTlsCertificate"="%s"\r\n"Settings strTlsKey"="%s"\r\n' "$pki/server.pem" "$pki/server.key"
  printf '"Settings strTlsClientCA"="%s"\r\n' "$pki/ca.pem"
} >"$lin/Controller/registry.reg"
# The subshell becomes the controller itself, so that linux_pid is its own.
(cd "$lin/Controller" && exec env CREDFLOW_REGISTRY="$lin/Controller/registry.reg" TEMP="$lin/temp" \
  ./credflow-controller -debug >"$lin/console.txt" 2>&1) &
linux_pid=$!
for _ in $(seq 1 300); do
  grep -q "listening on" "$lin/console.txt" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening on" "$lin/console.txt" || fail "the Linux controller did not listen: $(tail -n 5 "$lin/console.txt")"

make_install_tree credflow-controller.exe credflow-admin.exe
notify() {  # user, options...
  local user=$1
  shift
  echo "Tls-Secret-1" | timeout 60 wine "$run/Controller/credflow-admin.exe" notify --user "$user" --system CORP \
    --timeout 20 "$@" 2>>"$errors" | tr -d '\r'
}

# ---- 1. Schannel to OpenSSL.
reply=$(notify wintls --tls --ca "$(winepath -w "$pki/ca.pem")" --controllers "127.0.0.1:$lport")
[ "$reply" = "accepted: OK" ] || fail "notify over TLS got \"$reply\""
for _ in $(seq 1 50); do grep -q "Disconnection" "$lin/console.txt" && break; sleep 0.1; done
grep -q "TLS ...: TLSv1" "$lin/console.txt" || fail "the Linux controller's block shows no TLS"
grep -q "Client certificate : none" "$lin/console.txt" || fail "the block shows no client certificate line"
grep -q "Tls-Secret-1" "$lin/console.txt" && fail "the password is in the console output"

# ---- 2. The Windows client's own checks.
: >"$errors.2"
reply=$(echo x | timeout 60 wine "$run/Controller/credflow-admin.exe" notify --user w2 --system CORP --tls \
  --ca "$(winepath -w "$pki/other.pem")" --controllers "127.0.0.1:$lport" 2>>"$errors.2")
[ -z "$reply" ] || fail "a controller of another CA answered: $reply"
grep -q "not signed by a CA of the CA file" "$errors.2" || fail "no reason for the other CA: $(cat "$errors.2")"
reply=$(echo x | timeout 60 wine "$run/Controller/credflow-admin.exe" notify --user w3 --system CORP --tls \
  --ca "$(winepath -w "$pki/ca.pem")" --controllers "127.0.0.2:$lport" 2>>"$errors.2")
[ -z "$reply" ] || fail "a controller under another name answered: $reply"
grep -q "does not name 127.0.0.2" "$errors.2" || fail "no reason for the name: $(cat "$errors.2")"
grep -q "From w2 on\|From w3 on" "$lin/console.txt" && fail "a refused controller received the request"

# ---- 3. The Windows controller: its certificate from the machine store.
thumbprint=$(timeout 30 wine "$win_build/tests/windows/cert-import.exe" "$(winepath -w "$pki/winserver.pfx")" pfx \
  2>>"$errors" | tr -d '\r')
[ ${#thumbprint} = 40 ] || fail "the controller's certificate was not imported: $thumbprint"
settings='HKLM\SOFTWARE\Tarvox AG\KORCredFlow\Controller\Settings'
timeout 30 wine "$run/Controller/credflow-admin.exe" reg add "$settings" /v 'Settings strTlsCertificate' \
  /d "$thumbprint" /f >/dev/null 2>>"$errors" || fail "reg add failed"
timeout 30 wine "$run/Controller/credflow-admin.exe" reg add "$settings" /v 'Settings strTlsClientCA' \
  /d "$(winepath -w "$pki/ca.pem")" /f >/dev/null 2>>"$errors" || fail "reg add failed"
configure_console
cd "$run/Controller" || fail "no install tree"
start_console_controller
reply=$(echo x | timeout 30 "$linux/credflow-admin" notify --port "$port" --user plainwin --system CORP --timeout 20)
[ "$reply" = "accepted: OK" ] || fail "the Windows controller answered a plain client \"$reply\""
log="KOR CredFlow Logfile.txt"
tls_reply=$(echo x | timeout 30 "$linux/credflow-admin" notify --port "$port" --user tlswin --system CORP \
  --timeout 20 --tls --ca "$pki/ca.pem" --cert "$pki/client.pem" --key "$pki/client.key" 2>&1)
for _ in $(seq 1 50); do grep -q "From tlswin on\|TLS client refused" "$log" 2>/dev/null && break; sleep 0.1; done
no_server="TLS client refused: this system's Schannel has no TLS server side (AcceptSecurityContext is not supported)"
if grep -q "$no_server" "$log"; then
  [ "$tls_reply" = "accepted: OK" ] && fail "the Windows controller without a TLS server answered a TLS client"
  grep -q "From tlswin on" "$log" && fail "a TLS client was served without TLS"
  result="the Windows controller refuses TLS (no server side in this Schannel) and serves plain; skipped, since the Schannel of $(wine --version) has no AcceptSecurityContext: the Windows controller's handshakes with the Linux notify, Python's ssl and the Windows notify"
else
  # ---- 4. The Windows controller's handshakes.
  refusal=$(grep -m1 "TLS client refused" "$log")
  [ -z "$refusal" ] || fail "the Windows controller refused a TLS client: $refusal"
  [ "$tls_reply" = "accepted: OK" ] || fail "the Linux notify over TLS to the Windows controller got \"$tls_reply\""
  grep -q "Client certificate : O=Corp, CN=dc01.corp.example (issuer" "$log" ||
    fail "the Windows controller's block shows no verified client certificate"
  relay_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 - "$relay_port" "$port" "$pki" >"$run/relay.txt" 2>&1 <<'PY' &
import socket, ssl, sys
listen_port, port, pki = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(pki + "/ca.pem")
ctx.load_cert_chain(pki + "/client.pem", pki + "/client.key")
server = socket.create_server(("127.0.0.1", listen_port))
server.settimeout(30)
plain, _ = server.accept()
def read(s, n):
    data = b""
    while len(data) < n and (chunk := s.recv(n - len(data))):
        data += chunk
    return data
request = read(plain, 4132)
with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20), server_hostname="127.0.0.1") as t:
    t.sendall(request)
    plain.sendall(read(t, 4132))
    print(t.version())
PY
  relay_pid=$!
  sleep 0.5
  reply=$(echo x | timeout 30 "$linux/credflow-admin" notify --port "$relay_port" --user pywin --system CORP --timeout 20)
  wait "$relay_pid"
  [ "$reply" = "accepted: OK" ] || fail "Python's ssl to the Windows controller got \"$reply\": $(cat "$run/relay.txt")"
  reply=$(echo x | timeout 60 wine "$run/Controller/credflow-admin.exe" notify --user winwin --system CORP --timeout 20 \
    --tls --ca "$(winepath -w "$pki/ca.pem")" --controllers "127.0.0.1:$port" 2>>"$errors" | tr -d '\r')
  [ "$reply" = "accepted: OK" ] || fail "the Windows notify over TLS to the Windows controller got \"$reply\""
  result="the Windows controller served the Linux notify, Python's ssl ($(cat "$run/relay.txt")) and the Windows notify over TLS, and plain"
fi
crashes=$(grep -h "wine: Unhandled" "$errors" "$run/console.txt" 2>/dev/null)
[ -z "$crashes" ] || fail "a Windows program crashed: $crashes"
echo "windows tls test: ok (Schannel notify to the Linux controller accepted over $(grep -o 'TLSv1\.[23]' "$lin/console.txt" | head -n1); another CA and another name refused; $result)"
