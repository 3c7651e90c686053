#!/usr/bin/env bash
# Scans the main port of the program kalv with sslscan, as an outside client
# would: by default only TLS 1.2 and 1.3, forward-secret AEAD suites only, no
# renegotiation, and a certificate for localhost. kalv runs headless with
# folders and a main port of its own.
# Usage: tls_scan.sh PATH/kalv
set -uo pipefail
kalv=${1:?usage: tls_scan.sh PATH/kalv}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

source "$(dirname "$0")/../start-kalv.sh"
start_kalv "$kalv" "$work" || exit 1
pid=$kalv_pid
port=$kalv_port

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
