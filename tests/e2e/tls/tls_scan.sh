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

mkdir -p "$work"/{home,data,config,state,cache,run}
chmod 700 "$work/run"
# As a user runs it: root's kalv would also write the machine's trust stores.
as_user=()
if [ "$(id -u)" = 0 ]; then
  id -u kalvshelltest >/dev/null 2>&1 || useradd -M -r -s /usr/sbin/nologin kalvshelltest
  chown -R kalvshelltest: "$work"
  chmod 755 "$work"
  as_user=(setpriv --reuid=kalvshelltest --regid=kalvshelltest --init-groups)
fi
kalv_env=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_DATA_HOME="$work/data"
          XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
          XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"${as_user[@]}" "${kalv_env[@]}" "$kalv" "--Port=$port" > "$work/port.out" 2>&1 ||
  { echo "--Port failed"; cat "$work/port.out"; exit 1; }
# A simple command in the background: $! is kalv itself (setpriv and env exec it).
"${as_user[@]}" "${kalv_env[@]}" "$kalv" > "$work/kalv.out" 2>&1 &
pid=$!
for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "kalv did not start"; cat "$work/kalv.out"; exit 1; }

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
