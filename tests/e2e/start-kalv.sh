# Sourced by shell scripts that need the program kalv running as a user would:
#   start_kalv KALV WORK   starts KALV headless with folders under WORK (made
#                          here) and a free main port; sets kalv_pid and
#                          kalv_port once the main port accepts connections.
# Run by root, kalv runs as the unprivileged user kalvshelltest: root's kalv
# would also write the machine's own trust stores.
start_kalv() {
  local kalv=$1 work=$2
  mkdir -p "$work"/{home,data,config,state,cache,run}
  chmod 700 "$work/run"
  local as_user=()
  if [ "$(id -u)" = 0 ]; then
    id -u kalvshelltest >/dev/null 2>&1 || useradd -M -r -s /usr/sbin/nologin kalvshelltest
    chown -R kalvshelltest: "$work"
    chmod 755 "$work"
    as_user=(setpriv --reuid=kalvshelltest --regid=kalvshelltest --init-groups)
  fi
  local kalv_env=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_DATA_HOME="$work/data"
                  XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
                  XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen)
  kalv_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "${as_user[@]}" "${kalv_env[@]}" "$kalv" "--Port=$kalv_port" > "$work/port.out" 2>&1 ||
    { echo "kalv --Port failed:"; cat "$work/port.out"; return 1; }
  # A simple command in the background: $! is kalv itself (setpriv and env exec it).
  "${as_user[@]}" "${kalv_env[@]}" "$kalv" > "$work/kalv.out" 2>&1 &
  kalv_pid=$!
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$kalv_port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "kalv did not start:"; cat "$work/kalv.out"
  return 1
}

# The folder of the settings and site lists of a kalv started in WORK.
kalv_sites_folder() { echo "$1/data/.ostervane/kalv"; }
