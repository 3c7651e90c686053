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
    # Below the kernel's ephemeral range (32768 and up), so that no client
    # socket of a neighbouring test holds the port by the time we bind it.
    port=$((20000 + RANDOM % 12000))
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
# tinyproxy logs as the user it runs as; as root that is nobody.
chmod 777 "$BASE/log"

# start_tinyproxy NAME [BasicAuth line]: prints the port it listens on. Another
# test may take the port between our check and tinyproxy's bind; then tinyproxy
# exits and we try another port.
start_tinyproxy() {
  local name=$1 auth=${2:-} port pid
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    write_conf "$name" "$port" "$auth"
    tinyproxy -d -c "$BASE/$name.conf" > "$BASE/log/$name.out" 2>&1 &
    pid=$!
    echo "$pid" > "$BASE/pids/$name.pid"
    for _ in $(seq 1 1500); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { echo "$port"; return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "tinyproxy ($name) did not start: $(cat "$BASE/log/$name.out")" >&2
  return 1
}
proxy_port=$(start_tinyproxy tinyproxy)
auth_port=$(start_tinyproxy tinyproxy-auth "BasicAuth $auth_user $auth_pass")
rm -f "$BASE/http.port"
python3 "$here/http-server.py" "$BASE/www" "$BASE/http.port" > "$BASE/log/http.log" 2>&1 &
echo $! > "$BASE/pids/http.pid"

for _ in $(seq 1 1500); do [ -s "$BASE/http.port" ] && break; sleep 0.02; done
http_port=$(cat "$BASE/http.port")
wait_port "$http_port"

cat > "$BASE/rig.env" <<ENV
export KALV_PROXY_PORT=$proxy_port
export KALV_PROXY_AUTH_PORT=$auth_port
export KALV_PROXY_AUTH_USER=$auth_user
export KALV_PROXY_AUTH_PASS=$auth_pass
export KALV_HTTP_PORT=$http_port
export KALV_HTTP_ROOT=$BASE/www
ENV
echo "proxies on $proxy_port and $auth_port (Basic), web server on $http_port"
