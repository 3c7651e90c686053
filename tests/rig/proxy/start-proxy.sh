#!/usr/bin/env bash
# Starts the network helpers of the HTTP client tests on 127.0.0.1:
#   - tinyproxy without authentication
#   - tinyproxy with Basic authentication (user and password in rig.env)
#   - the test web server (http-server.py) serving BASE/www under /files/
# Usage: start-proxy.sh BASE. Writes BASE/rig.env for tests to read; stop the
# helpers with stop-proxy.sh BASE.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BASE=${1:?usage: start-proxy.sh BASE}

# Plain bash here: a python start costs about a second on a busy machine.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
wait_port() {
  for _ in $(seq 1 1500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.02
  done
  echo "nothing listens on port $1" >&2; return 1
}

"$here/stop-proxy.sh" "$BASE" >/dev/null 2>&1 || true
mkdir -p "$BASE"/{pids,log,www}
proxy_port=$(free_port); auth_port=$(free_port)
while [ "$auth_port" = "$proxy_port" ]; do auth_port=$(free_port); done
auth_user=kalv; auth_pass=rig-$$-$RANDOM

write_conf() {  # write_conf NAME PORT [BasicAuth line]
  cat > "$BASE/$1.conf" <<CONF
Port $2
Listen 127.0.0.1
Timeout 30
LogFile "$BASE/log/$1.log"
LogLevel Info
MaxClients 20
Allow 127.0.0.1
DisableViaHeader Yes
${3:-}
CONF
}
write_conf tinyproxy "$proxy_port"
write_conf tinyproxy-auth "$auth_port" "BasicAuth $auth_user $auth_pass"
# tinyproxy logs as the user it runs as; as root that is nobody.
chmod 777 "$BASE/log"

tinyproxy -d -c "$BASE/tinyproxy.conf" > "$BASE/log/tinyproxy.out" 2>&1 &
echo $! > "$BASE/pids/tinyproxy.pid"
tinyproxy -d -c "$BASE/tinyproxy-auth.conf" > "$BASE/log/tinyproxy-auth.out" 2>&1 &
echo $! > "$BASE/pids/tinyproxy-auth.pid"
rm -f "$BASE/http.port"
python3 "$here/http-server.py" "$BASE/www" "$BASE/http.port" > "$BASE/log/http.log" 2>&1 &
echo $! > "$BASE/pids/http.pid"

for _ in $(seq 1 1500); do [ -s "$BASE/http.port" ] && break; sleep 0.02; done
http_port=$(cat "$BASE/http.port")
wait_port "$proxy_port"; wait_port "$auth_port"; wait_port "$http_port"

cat > "$BASE/rig.env" <<ENV
export KALV_PROXY_PORT=$proxy_port
export KALV_PROXY_AUTH_PORT=$auth_port
export KALV_PROXY_AUTH_USER=$auth_user
export KALV_PROXY_AUTH_PASS=$auth_pass
export KALV_HTTP_PORT=$http_port
export KALV_HTTP_ROOT=$BASE/www
ENV
echo "proxies on $proxy_port and $auth_port (Basic), web server on $http_port"
