#!/bin/bash
# Instance routing between users on one machine, with real users.
#
# Creates the test users kalvtest1..3 once (system users without a home), runs
# the program kalv as each (setpriv, own HOME and XDG folders, headless) on a
# private main port, and checks as each user that:
#   - "getWorkerInstance" on the main port names that user's own worker port;
#   - "getInstances" lists every instance, the master first;
#   - one user's process can neither remove another user's instance nor
#     register in another user's name, and an instance that is not master
#     registers nobody;
#   - an instance that stops answering (SIGSTOP) is still listed 20 s later,
#     is gone after 24 s (at the master's next pruning), and registers again
#     once it runs on;
#   - when the master quits, another instance takes the main port within a few
#     seconds and the remaining instances are routed again.
#
# usage: run-routing-test.sh PATH/TO/kalv PATH/TO/kalv_routing_client
# Exit 77 (skipped) when not run as root.
set -u

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: making test users and switching to them needs root"
    exit 77
fi
kalv_source=${1:?usage: run-routing-test.sh PATH/TO/kalv PATH/TO/kalv_routing_client}
client_source=${2:?usage: run-routing-test.sh PATH/TO/kalv PATH/TO/kalv_routing_client}

users=(kalvtest1 kalvtest2 kalvtest3)
base=$(mktemp -d /tmp/kalv-routing.XXXXXX)
chmod 755 "$base"
# The build folder may be out of the test users' reach.
kalv="$base/kalv"
binary="$base/kalv_routing_client"
install -m 755 "$kalv_source" "$kalv"
install -m 755 "$client_source" "$binary"
declare -A pid worker uid
failures=0

cleanup() {
    for user in "${users[@]}"; do
        if [ -n "${pid[$user]:-}" ]; then
            kill -CONT "${pid[$user]}" 2>/dev/null
            kill -TERM "${pid[$user]}" 2>/dev/null
            wait "${pid[$user]}" 2>/dev/null
        fi
    done
    rm -rf "$base"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Runs a command as a user with that user's own HOME and XDG folders. The
# shell that runs this function is replaced, so a background call's $! is the
# command's own process id.
as_user() {
    local user=$1
    shift
    local home="$base/home/$user"
    exec setpriv --reuid="$user" --regid="$user" --init-groups \
        env -i PATH=/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" \
        XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
        XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" \
        XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=offscreen "$@"
}

ask() {  # ask USER PATH -> the first message of ws://127.0.0.1:MAIN/PATH
    (as_user "$1" "$binary" ask --port "$main_port" --path "$2" 2>/dev/null)
}

# Waits up to $1 seconds for the command to succeed.
wait_until() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.2
    done
}

listed_ports() {  # the worker ports "getInstances" lists, in order, as USER
    ask "$1" getInstances | grep -o '"port":[0-9]*' | cut -d: -f2 | tr '\n' ' '
}

lists_exactly() {  # lists_exactly USER "PORT PORT ..." (order kept)
    [ "$(listed_ports "$1")" = "$2 " ]
}

log_of() { echo "$base/home/$1/.local/state/kalv/kalv.log"; }

start_instance() {
    local user=$1
    (as_user "$user" "$kalv" "--Port=$main_port") >"$base/$user.out" 2>&1 || {
        fail "$user: --Port failed"; cat "$base/$user.out"; exit 1
    }
    as_user "$user" "$kalv" >>"$base/$user.out" 2>&1 &
    pid[$user]=$!
    if ! wait_until 15 grep -q 'Worker port [0-9]* is listening' "$(log_of "$user")"; then
        fail "$user: kalv did not start"; cat "$base/$user.out" "$(log_of "$user")"; exit 1
    fi
    worker[$user]=$(sed -n 's/.*Worker port \([0-9]*\) is listening.*/\1/p' "$(log_of "$user")" | head -n 1)
}

is_master() { grep -q 'this instance is now the master' "$(log_of "$1")" 2>/dev/null; }

check_worker_instance() {  # each running user is sent to its own worker port
    local user reply
    for user in "$@"; do
        reply=$(ask "$user" getWorkerInstance)
        case "$reply" in
            *"\"user\":\"$user\""*"\"port\":${worker[$user]}}"*) echo "ok: $user is routed to ${worker[$user]}" ;;
            *) fail "$user: getWorkerInstance answered '$reply', expected port ${worker[$user]}" ;;
        esac
    done
}

for user in "${users[@]}"; do
    id -u "$user" >/dev/null 2>&1 || useradd -M -r -s /usr/sbin/nologin "$user" || exit 1
    uid[$user]=$(id -u "$user")
    home="$base/home/$user"
    mkdir -p "$home/.local/share" "$home/.config" "$home/.local/state" "$home/.cache" "$home/run"
    chown -R "$user:" "$home"
    chmod 700 "$home" "$home/run"
done
main_port=$("$binary" free-port)
echo "main port $main_port"

# The first instance becomes master; the others register with it, each
# listed after the ones before it.
start_instance kalvtest1
wait_until 10 is_master kalvtest1 || fail "kalvtest1 did not become master"
start_instance kalvtest2
wait_until 10 lists_exactly kalvtest1 "${worker[kalvtest1]} ${worker[kalvtest2]}" ||
    fail "getInstances lists '$(listed_ports kalvtest1)' after kalvtest2 started"
start_instance kalvtest3
all="${worker[kalvtest1]} ${worker[kalvtest2]} ${worker[kalvtest3]}"
wait_until 10 lists_exactly kalvtest1 "$all" || fail "getInstances lists '$(listed_ports kalvtest1)', expected '$all'"
for user in "${users[@]}"; do
    [ "$(listed_ports "$user")" = "$all " ] || fail "$user: getInstances lists '$(listed_ports "$user")'"
done
check_worker_instance "${users[@]}"
# root runs no instance: it is told no port at all.
reply=$("$binary" ask --port "$main_port" --path getWorkerInstance)
[ "$reply" = '{"ssl":true}' ] || fail "root: getWorkerInstance answered '$reply'"

# One user cannot remove or replace another user's registration.
send() {  # send USER PORT TEXT -> the reply to one instance-protocol frame
    (as_user "$1" "$binary" send --port "$2" --text "$3" 2>/dev/null)
}
reply=$(send kalvtest1 "$main_port" "{\"action\":\"unreg_instance\",\"port\":${worker[kalvtest2]}}")
[ "$reply" = "(no reply)" ] || fail "unreg_instance was answered '$reply'"
lists_exactly kalvtest2 "$all" || fail "kalvtest1 removed kalvtest2: '$(listed_ports kalvtest2)'"
reply=$(send kalvtest1 "$main_port" \
    "{\"action\":\"reg_instance\",\"port\":${worker[kalvtest1]},\"user\":\"\",\"domain\":\"\",\"sid\":\"${uid[kalvtest2]}\"}")
case "$reply" in *'"status":"error"'*) ;; *) fail "a registration in kalvtest2's name was answered '$reply'" ;; esac
reply=$(send kalvtest2 "${worker[kalvtest3]}" \
    "{\"action\":\"reg_instance\",\"port\":${worker[kalvtest2]},\"user\":\"\",\"domain\":\"\",\"sid\":\"${uid[kalvtest2]}\"}")
case "$reply" in *'"status":"error"'*) ;; *) fail "an instance that is not master answered '$reply'" ;; esac
lists_exactly kalvtest2 "$all" || fail "the refused requests changed the list: '$(listed_ports kalvtest2)'"
check_worker_instance kalvtest2
echo "ok: other users' registrations are left alone"

# An instance that stops answering health checks is pruned after 24 s.
kill -STOP "${pid[kalvtest3]}"
stopped_at=$SECONDS
without3="${worker[kalvtest1]} ${worker[kalvtest2]}"
sleep 20
lists_exactly kalvtest2 "$all" || fail "kalvtest3 was dropped within 20 s: '$(listed_ports kalvtest2)'"
wait_until 20 lists_exactly kalvtest2 "$without3" || fail "kalvtest3 still listed: '$(listed_ports kalvtest2)'"
echo "ok: the silent instance was pruned after $((SECONDS - stopped_at)) s"
kill -CONT "${pid[kalvtest3]}"
wait_until 10 lists_exactly kalvtest1 "$without3 ${worker[kalvtest3]}" ||
    fail "kalvtest3 did not register again: '$(listed_ports kalvtest1)'"
check_worker_instance kalvtest3

# The master quits: another instance takes the main port within a few seconds.
kill -TERM "${pid[kalvtest1]}"
wait "${pid[kalvtest1]}"
pid[kalvtest1]=""
quit_at=$SECONDS
wait_until 10 bash -c "grep -q 'now the master' '$(log_of kalvtest2)' || grep -q 'now the master' '$(log_of kalvtest3)'" ||
    fail "no instance became master after the master quit"
echo "ok: a new master after $((SECONDS - quit_at)) s"
if is_master kalvtest2; then remaining="${worker[kalvtest2]} ${worker[kalvtest3]}"; else remaining="${worker[kalvtest3]} ${worker[kalvtest2]}"; fi
wait_until 10 lists_exactly kalvtest2 "$remaining" || fail "after the election getInstances lists '$(listed_ports kalvtest2)'"
check_worker_instance kalvtest2 kalvtest3
reply=$(ask kalvtest1 getWorkerInstance)
[ "$reply" = '{"ssl":true}' ] || fail "kalvtest1 without an instance: getWorkerInstance answered '$reply'"

if [ $failures -ne 0 ]; then
    for user in "${users[@]}"; do echo "--- $user"; cat "$base/$user.out" "$(log_of "$user")"; done
    exit 1
fi
echo "PASS"
