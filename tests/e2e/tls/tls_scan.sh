#!/usr/bin/env bash
# Scans the wss port of the test server with sslscan, as an outside client
# would: by default only TLS 1.2 and 1.3, forward-secret AEAD suites only, no
# renegotiation, and a certificate for localhost.
# Usage: tls_scan.sh PATH/kalv_test_server
set -uo pipefail
server=${1:?usage: tls_scan.sh PATH/kalv_test_server}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT

"$server" --data-home "$work/data" --wss > "$work/server.out" 2> "$work/server.err" &
pid=$!
for _ in $(seq 1 200); do grep -q '^LISTENING' "$work/server.out" && break; sleep 0.05; done
port=$(awk '/^LISTENING/ {print $2}' "$work/server.out")
[ -n "$port" ] || { echo "the server did not start"; cat "$work/server.err"; exit 1; }

sslscan --no-colour "127.0.0.1:$port" > "$work/scan.txt" 2>&1
passed=0; failed=0
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok   - $what"; else failed=$((failed + 1)); echo "FAIL - $what"; fi
}
has() { grep -Eq "$1" "$work/scan.txt"; }
lacks() { ! grep -Eq "$1" "$work/scan.txt"; }

for old in SSLv2 SSLv3 'TLSv1\.0' 'TLSv1\.1'; do
  check "$old is disabled" has "^$old +disabled"
done
check "TLS 1.2 is enabled" has '^TLSv1\.2 +enabled'
check "TLS 1.3 is enabled" has '^TLSv1\.3 +enabled'
check "renegotiation is not supported" has 'Session renegotiation not supported'
check "no suite below 128 bits" lacks '^(Preferred|Accepted) +TLSv1\.[0-3] +([0-9]|[0-9][0-9]|1[01][0-9]|12[0-7]) bits'
check "every TLS 1.2 suite has forward secrecy" lacks '^(Preferred|Accepted) +TLSv1\.2 +[0-9]+ bits +(AES|CAMELLIA|ARIA|DES|RC4|NULL|PSK|SRP)'
non_aead() { awk '/^(Preferred|Accepted) +TLSv1\.2/ && $5 !~ /GCM|CHACHA20|CCM/' "$work/scan.txt"; }
check "every TLS 1.2 suite is an AEAD" test -z "$(non_aead)"
check "the certificate names localhost" has 'Subject: +localhost|DNS:localhost'

if [ "$failed" -ne 0 ]; then echo "--- sslscan said:"; cat "$work/scan.txt"; fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
