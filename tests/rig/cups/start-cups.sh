#!/usr/bin/env bash
# Starts a private CUPS for tests, never touching the machine's own cupsd:
#   - a private D-Bus system bus (ippeveprinter needs one for DNS-SD, even with -r off;
#     cupsd's D-Bus notifier sends its job signals there, and kalv listens)
#   - ippeveprinter as an IPP Everywhere printer whose hook keeps each document
#   - cupsd in the foreground with queues:
#       capture     file: device + pass-through PPD (papers, trays, duplex): out/capture.prn
#       rawsock     raw queue to socket://127.0.0.1:SOCK -> socat -> out/sock.prn
#       everywhere  IPP Everywhere queue on ippeveprinter: ipp-spool/*.doc + *.env
#   - cupsd takes at most 100 clients (MaxClients, its default); queues made
#     with -o printer-op-policy=kalv-no-purge refuse Purge-Jobs
# Usage: start-cups.sh BASE. Writes BASE/rig.env (CUPS_SERVER, ports) for tests to source.
# Runs as root (children as lp) or as any user owning BASE.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BASE=${1:?usage: start-cups.sh BASE}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cups_port=$(free_port); ipp_printer_port=$(free_port); sock_port=$(free_port)

if [ "$(id -u)" = 0 ]; then
  # cupsd refuses "User root": filters and backends run as lp.
  run_user=lp; run_group=lp; system_group=root
else
  run_user=$(id -un); run_group=$(id -gn); system_group=$run_group
fi

"$here/stop-cups.sh" "$BASE" >/dev/null 2>&1 || true
rm -rf "$BASE"
mkdir -p "$BASE"/{pids,etc/ppd,etc/ssl,spool/tmp,cache,run,log,out,ipp-spool,dbus,bin}
# The hook and PPD are copied in so that lp can read them whatever the checkout's modes.
cp "$here/ippeve-capture.sh" "$here/passthrough.ppd" "$BASE/bin/"

cat > "$BASE/etc/cups-files.conf" <<CONF
ServerRoot $BASE/etc
RequestRoot $BASE/spool
TempDir $BASE/spool/tmp
CacheDir $BASE/cache
StateDir $BASE/run
DataDir /usr/share/cups
ServerBin /usr/lib/cups
DocumentRoot /usr/share/cups/doc-root
AccessLog $BASE/log/access_log
ErrorLog $BASE/log/error_log
PageLog $BASE/log/page_log
Printcap $BASE/run/printcap
FileDevice Yes
User $run_user
Group $run_group
SystemGroup $system_group
# The notifiers cupsd starts (the D-Bus one) find the private bus by this.
PassEnv DBUS_SYSTEM_BUS_ADDRESS
CONF
cat > "$BASE/etc/cupsd.conf" <<CONF
LogLevel info
MaxLogSize 0
Listen 127.0.0.1:$cups_port
Listen $BASE/run/cups.sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultShared No
JobKillDelay 5
PreserveJobHistory Yes
PreserveJobFiles No
MaxSubscriptions 1000
MaxSubscriptionsPerJob 100
MaxSubscriptionsPerPrinter 1000
MaxSubscriptionsPerUser 1000
MaxJobs 10000
# cupsd's own default, written out: bursts of jobs are tested against it.
MaxClients 100
DefaultAuthType None
<Location />
  Order allow,deny
  Allow from 127.0.0.1
  Allow from @LOCAL
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
# For queues whose jobs only their owners may cancel: nobody may purge them.
<Policy kalv-no-purge>
  <Limit Purge-Jobs>
    AuthType Default
    Require user kalv-no-such-user
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat > "$BASE/dbus/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=$BASE/dbus/system_bus_socket</listen>
  <policy context="default">
    <allow user="*"/> <allow own="*"/>
    <allow send_type="method_call"/> <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/> <allow receive_type="method_return"/>
    <allow receive_type="error"/> <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF
chown -R "$run_user:$run_group" "$BASE"
chmod 755 "$BASE"

# Always called in the background: exec makes $! the server's own pid.
as_run_user() {
  if [ "$run_user" = "$(id -un)" ]; then exec "$@"; else exec setpriv --reuid="$run_user" --regid="$(id -g "$run_user")" --init-groups "$@"; fi
}

as_run_user dbus-daemon --config-file="$BASE/dbus/system.conf" --nofork --nopidfile > "$BASE/log/dbus.log" 2>&1 &
echo $! > "$BASE/pids/dbus.pid"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$BASE/dbus/system_bus_socket"
for _ in $(seq 1 200); do [ -S "$BASE/dbus/system_bus_socket" ] && break; sleep 0.02; done

as_run_user ippeveprinter -p "$ipp_printer_port" -n localhost -r off -k -d "$BASE/ipp-spool" \
  -f application/pdf,image/jpeg,image/pwg-raster,image/urf -2 -s 10,5 \
  -c "$BASE/bin/ippeve-capture.sh" -M Kalv -m "Kalv IPP Everywhere" "KalvIPP" > "$BASE/log/ippeveprinter.log" 2>&1 &
echo $! > "$BASE/pids/ippeveprinter.pid"

as_run_user socat -u TCP-LISTEN:"$sock_port",bind=127.0.0.1,reuseaddr,fork OPEN:"$BASE/out/sock.prn",creat,append \
  > "$BASE/log/socat.log" 2>&1 &
echo $! > "$BASE/pids/socat.pid"

as_run_user /usr/sbin/cupsd -f -c "$BASE/etc/cupsd.conf" -s "$BASE/etc/cups-files.conf" > "$BASE/log/cupsd.stdout" 2>&1 &
echo $! > "$BASE/pids/cupsd.pid"
export CUPS_SERVER="$BASE/run/cups.sock"
# lpstat's exit code says nothing here: look for the words.
for _ in $(seq 1 200); do lpstat -r 2>/dev/null | grep -q "is running" && break; sleep 0.05; done
lpstat -r 2>/dev/null | grep -q "is running" || { echo "cupsd did not start:" >&2; cat "$BASE/log/cupsd.stdout" >&2; tail "$BASE/log/error_log" >&2; exit 1; }
for _ in $(seq 1 200); do
  ipptool -q -T 1 "ipp://localhost:$ipp_printer_port/ipp/print" get-printer-attributes.test 2>/dev/null && break
  sleep 0.05
done

lpadmin -p capture -E -v "file:$BASE/out/capture.prn" -P "$BASE/bin/passthrough.ppd"
lpadmin -p rawsock -E -v "socket://127.0.0.1:$sock_port" -m raw 2>/dev/null
lpadmin -p everywhere -E -v "ipp://localhost:$ipp_printer_port/ipp/print" -m everywhere
lpadmin -d capture

cat > "$BASE/rig.env" <<ENV
export CUPS_SERVER=$BASE/run/cups.sock
export KALV_CUPS_PORT=$cups_port
export KALV_IPP_PRINTER_PORT=$ipp_printer_port
export KALV_SOCK_PORT=$sock_port
export KALV_CUPS_BASE=$BASE
export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS
ENV
echo "private cupsd ready: CUPS_SERVER=$BASE/run/cups.sock, localhost:$cups_port"
