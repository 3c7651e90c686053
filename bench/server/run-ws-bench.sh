#!/usr/bin/env bash
# The WebSocket figures of the program kalv as ratios to a floor server,
# kalv_ws_floor, measured in the same run: in every round the servers take
# turns, case by case and slice by slice, so a busy machine weighs on them
# alike. Absolute figures differ from machine to machine and with the load;
# the ratios are the result.
#
#   run-ws-bench.sh [BUILD_DIR]
#
# Environment: KALV (the program measured; BUILD_DIR/src/kalv), ROUNDS (3),
# PING_1 and PING_16 (requests per connection on 1 and 16 connections: 20000,
# 5000), SLICES (10: each ping case of a round is measured in this many slices
# of its requests, the servers taking turns slice by slice, so that both see
# the machine of the same seconds; a server's figure is its median slice),
# BIG_MB (100), BIG_REPEAT (3: large messages per server, case and round,
# taking turns likewise; the figure is the median), BIG_PAUSE (seconds before
# each large message, 5), BIG_FRAME_KB (64: the frames of the large message
# sent in pieces),
# KALV_BASELINE (another build of kalv, such as the one before a change: it is
# measured in the same rounds as a third server, "baseline", with its own ratios),
# FLOOR_TWICE (1: a second floor server, "floor2", measured in the same rounds:
# its ratios to the floor show how far they swing with nothing changed).
#
# Per round, server and ws/wss: ping p50/p99 and requests/s on 1 and 16
# connections; on 1 connection also with client and server pinned to one vCPU,
# and with /dev/cpu_dma_latency held at 0 (root only); each 1-connection run
# with the idle entries it saw (each a halt of the vCPU: a VM exit) and the
# rescheduling IPIs. Then BIG_REPEAT binary messages of BIG_MB, each after a
# pause, with MB/s, the server's peak RSS and the thp_fault_alloc delta of
# /proc/vmstat: in one frame as Firefox sends it ("big"), and in BIG_FRAME_KB
# frames as Chromium sends a long message in pieces ("big-frames").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
rounds=${ROUNDS:-3}
ping1=${PING_1:-20000}
ping16=${PING_16:-5000}
slices=${SLICES:-10}
big_mb=${BIG_MB:-100}
big_repeat=${BIG_REPEAT:-3}
big_pause=${BIG_PAUSE:-5}
big_frame_kb=${BIG_FRAME_KB:-64}
load=$build/bench/kalv_ws_load
work=$(mktemp -d)
chmod 755 "$work"  # kalv may run as a test user: see start-kalv.sh
results=$work/results.txt
trap 'exec 9>&-; kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1"; return 1
}

describe_machine() {
  local cpuidle=/sys/devices/system/cpu/cpuidle haltpoll=/sys/module/haltpoll/parameters/guest_halt_poll_ns
  local driver; driver=$(cat "$cpuidle/current_driver" 2>/dev/null || echo unknown)
  echo "machine: $(nproc) vCPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)," \
       "virtual machine: $(grep -qw hypervisor /proc/cpuinfo && echo yes || echo no)"
  echo "idle driver: $driver, governor: $(cat "$cpuidle/current_governor_ro" 2>/dev/null || cat "$cpuidle/current_governor" 2>/dev/null || echo unknown)," \
       "guest_halt_poll_ns: $(cat "$haltpoll" 2>/dev/null || echo 'no haltpoll module')"
  case $driver in
    none) echo "  (no cpuidle driver: an idle vCPU halts at once; cpu_dma_latency and guest_halt_poll_ns change nothing)" ;;
    haltpoll) echo "  (haltpoll: an idle vCPU polls up to guest_halt_poll_ns before it halts; cpu_dma_latency 0 keeps it polling)" ;;
  esac
  echo "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)"
}

# Idle entries: the power:cpu_idle tracepoint fires on entering and on leaving
# idle. Inside a guest the kvm:* tracepoints count only guests of this kernel,
# never its own halts, so they are no use here.
halt_counter=none
if command -v perf >/dev/null && perf stat -a -x, -e power:cpu_idle -o /dev/null true 2>/dev/null; then
  halt_counter=perf
fi
rescheduling_ipis() { awk '/^ *RES:/ { for (i = 2; i <= NF && $i ~ /^[0-9]+$/; i++) n += $i } END { print n + 0 }' /proc/interrupts; }

# Runs the load client (behind client_prefix, such as taskset); its figures,
# the run's tags and the halts seen go to the results.
# Usage: measure TAGS -- CLIENT_ARGS...
client_prefix=()
measure() {
  local tags=$1; shift 2
  local ipis_before; ipis_before=$(rescheduling_ipis)
  local line halts=unavailable
  if [ "$halt_counter" = perf ]; then
    line=$(perf stat -a -x, -e power:cpu_idle -o "$work/perf.txt" -- "${client_prefix[@]}" "$load" "$@")
    halts=$(awk -F, '$3 == "power:cpu_idle" { print int($1 / 2) }' "$work/perf.txt")
  else
    line=$("${client_prefix[@]}" "$load" "$@")
  fi
  local ipis=$(( $(rescheduling_ipis) - ipis_before ))
  echo "$tags $line halts=$halts res_ipis=$ipis" | tee -a "$results"
}

declare -A port pid
source "$here/../../tests/e2e/start-kalv.sh"
start_kalv "${KALV:-$build/src/kalv}" "$work/kalv"
sites=$(kalv_sites_folder "$work/kalv")
mkdir -p "$sites"
printf 'localhost\r\n' > "$sites/allow_list"  # the load client's origin is http://localhost
port[kalv]=$kalv_port pid[kalv]=$kalv_pid
servers=(kalv floor)
if [ -n "${KALV_BASELINE:-}" ]; then
  start_kalv "$KALV_BASELINE" "$work/baseline"
  sites=$(kalv_sites_folder "$work/baseline")
  mkdir -p "$sites"
  printf 'localhost\r\n' > "$sites/allow_list"
  port[baseline]=$kalv_port pid[baseline]=$kalv_pid
  servers+=(baseline)
fi
port[floor]=$(free_port)
"$build/bench/kalv_ws_floor" --port "${port[floor]}" > "$work/floor.out" 2>&1 &
pid[floor]=$!
wait_for_port "${port[floor]}" || { cat "$work/floor.out"; exit 1; }
if [ "${FLOOR_TWICE:-}" = 1 ]; then
  port[floor2]=$(free_port)
  "$build/bench/kalv_ws_floor" --port "${port[floor2]}" > "$work/floor2.out" 2>&1 &
  pid[floor2]=$!
  wait_for_port "${port[floor2]}" || { cat "$work/floor2.out"; exit 1; }
  servers+=(floor2)
fi

describe_machine
echo "halt count: $([ "$halt_counter" = perf ] && echo 'perf stat -a -e power:cpu_idle (all vCPUs, other work included)' || echo unavailable); rescheduling IPIs from /proc/interrupts"
for server in "${servers[@]}"; do
  "$load" --port "${port[$server]}" --tls --show | sed "s/^/$server: /"
done

cpus=$(taskset -pc $$ | sed 's/.*: //')
pinned_cpu=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
can_hold_dma=no
[ "$(id -u)" = 0 ] && [ -w /dev/cpu_dma_latency ] && can_hold_dma=yes

# The order in which the servers take their turn: the listed order, or
# backwards when TURN is even, so that no server always goes first.
turn_order() {
  local turn=$1
  if (( turn % 2 )); then echo "${servers[@]}"; else printf '%s\n' "${servers[@]}" | tac | tr '\n' ' '; fi
}

# One slice of a ping case on one server. 1 connection: as it comes, with
# client and server pinned to one vCPU, and with cpu_dma_latency held at 0;
# or 16 connections.
measure_ping() {
  local server=$1 tags=$2 case=$3; shift 3
  local tls=("$@")
  case $case in
    c1) measure "$tags" -- --port "${port[$server]}" "${tls[@]}" --connections 1 --requests $(( ping1 / slices )) ;;
    c1-pinned)
      taskset -a -pc "$pinned_cpu" "${pid[$server]}" > /dev/null
      client_prefix=(taskset -c "$pinned_cpu")
      measure "$tags" -- --port "${port[$server]}" "${tls[@]}" --connections 1 --requests $(( ping1 / slices ))
      taskset -a -pc "$cpus" "${pid[$server]}" > /dev/null
      client_prefix=() ;;
    c1-dma)
      exec 9> /dev/cpu_dma_latency
      printf '\0\0\0\0' >&9  # one 32-bit 0, held while the descriptor stays open
      measure "$tags" -- --port "${port[$server]}" "${tls[@]}" --connections 1 --requests $(( ping1 / slices ))
      exec 9>&- ;;
    c16) measure "$tags" -- --port "${port[$server]}" "${tls[@]}" --connections 16 --requests $(( ping16 / slices )) ;;
  esac
}

# Runs MEASURE (measure_ping or measure_big) COUNT times on every server, the
# servers taking turns; MEASURE gets the server, the tags, then the rest.
# Usage: take_turns ROUND COUNT MEASURE TAGS ARGS...
take_turns() {
  local round=$1 count=$2 measure_one=$3 tags=$4; shift 4
  local slice server
  for slice in $(seq 1 "$count"); do
    for server in $(turn_order $(( round + slice ))); do
      "$measure_one" "$server" "round=$round server=$server $tags slice=$slice" "$@"
    done
  done
}

run_round() {
  local round=$1 mode tls frames case
  local ping_cases=(c1 c1-pinned c16)
  [ "$can_hold_dma" = yes ] && ping_cases=(c1 c1-pinned c1-dma c16)
  for mode in ws wss; do
    tls=(); [ "$mode" = wss ] && tls=(--tls)
    for case in "${ping_cases[@]}"; do
      take_turns "$round" "$slices" measure_ping "mode=$mode case=$case" "$case" "${tls[@]}"
    done
    for case in big big-frames; do
      frames=(); [ "$case" = big-frames ] && frames=(--big-frame-kb "$big_frame_kb")
      take_turns "$round" "$big_repeat" measure_big "mode=$mode case=$case" "${tls[@]}" "${frames[@]}"
    done
  done
}

# One large message; the rest of the arguments go to the load client.
measure_big() {
  local server=$1 tags=$2; shift 2
  sleep "$big_pause"  # freed memory may go back to the host meanwhile, as between two real print jobs
  echo 5 > "/proc/${pid[$server]}/clear_refs"  # the peak RSS starts again from the RSS now
  local rss_before; rss_before=$(awk '$1 == "VmRSS:" { printf "%.1f", $2 / 1024 }' "/proc/${pid[$server]}/status")
  local thp_before; thp_before=$(awk '$1 == "thp_fault_alloc" { print $2 }' /proc/vmstat)
  local line; line=$("$load" --port "${port[$server]}" "$@" --big-mb "$big_mb" --server-pid "${pid[$server]}")
  local thp=$(( $(awk '$1 == "thp_fault_alloc" { print $2 }' /proc/vmstat) - thp_before ))
  echo "$tags $line server_rss_before_mb=$rss_before thp_fault_alloc=$thp" | tee -a "$results"
}

[ "$can_hold_dma" = yes ] || echo "cpu_dma_latency: not held (needs root and /dev/cpu_dma_latency)"
for round in $(seq 1 "$rounds"); do run_round "$round"; done

python3 - "$results" "$big_mb" <<'EOF'
import collections, statistics, sys

rows = [dict(field.split("=", 1) for field in line.split() if "=" in field) for line in open(sys.argv[1])]
limit_mb = int(sys.argv[2]) + 64
# A server's figure in a round is its median slice; counts are summed.
counts = ("requests", "halts", "res_ipis", "thp_fault_alloc")
slices = collections.defaultdict(list)  # (case, mode, metric, round, server) -> the slices' values
for row in rows:
    for metric, value in row.items():
        try:
            number = float(value)
        except ValueError:
            continue
        slices[(row["case"], row["mode"], metric, row["round"], row["server"])].append(number)
figures = collections.defaultdict(dict)  # (case, mode, metric) -> {(round, server): value}
for (case, mode, metric, round_, server), values in slices.items():
    figures[(case, mode, metric)][(round_, server)] = sum(values) if metric in counts else statistics.median(values)

# Latency at most 1.3x the floor's; throughput at least 0.8x (16 connections)
# or 0.9x (the large message) on every round; the large message's peak memory
# within the payload and 64 MB.
def verdict(case, metric, ratios, kalv_values):
    if metric in ("p50_us", "p99_us"):
        return "ok" if max(ratios) <= 1.3 else "over 1.3x"
    if metric == "req_per_s" and case == "c16":
        return "ok" if min(ratios) >= 0.8 else "under 0.8x"
    if metric == "mb_per_s":
        return "ok" if min(ratios) >= 0.9 else "under 0.9x"
    if metric == "server_peak_rss_mb":
        return "ok" if max(kalv_values) <= limit_mb else f"over {limit_mb} MB"
    return ""

# The figures of the floor and of a kalv ("kalv", or "baseline") in the rounds that measured both.
def paired(case, mode, metric, server="kalv"):
    values = figures.get((case, mode, metric), {})
    rounds = sorted(r for r, name in values if name == server and (r, "floor") in values)
    return [values[(r, "floor")] for r in rounds], [values[(r, server)] for r in rounds]

cases = ["c1", "c1-pinned", "c1-dma", "c16", "big", "big-frames"]
print("\n| measure | floor (median) | kalv (median) | kalv/floor per round | target |")
print("|---|---|---|---|---|")
for case in cases:
    for mode in ("ws", "wss"):
        for metric in ("p50_us", "p99_us", "req_per_s", "mb_per_s", "server_rss_before_mb", "server_peak_rss_mb"):
            floor, kalv = paired(case, mode, metric)
            if not floor:
                continue
            ratios = [k / f if f else float("inf") for k, f in zip(kalv, floor)]
            text = " ".join(f"{ratio:.2f}" for ratio in ratios)
            print(f"| {mode} {case} {metric} | {statistics.median(floor):.1f} | {statistics.median(kalv):.1f} | "
                  f"{text} | {verdict(case, metric, ratios, kalv)} |")

# The baseline, or the second floor, when one was measured: the same figures,
# for before and after, or for the floor against itself.
for other in ("baseline", "floor2"):
    if not any(row["server"] == other for row in rows):
        continue
    print(f"\n| measure | {other} (median) | kalv (median) | {other}/floor per round | kalv/floor per round |")
    print("|---|---|---|---|---|")
    for case in cases:
        for mode in ("ws", "wss"):
            for metric in ("p50_us", "p99_us", "req_per_s", "mb_per_s", "server_peak_rss_mb"):
                floor_b, baseline = paired(case, mode, metric, other)
                floor_k, kalv = paired(case, mode, metric)
                if not baseline or not kalv:
                    continue
                before = " ".join(f"{b / f:.2f}" if f else "inf" for b, f in zip(baseline, floor_b))
                after = " ".join(f"{k / f:.2f}" if f else "inf" for k, f in zip(kalv, floor_k))
                print(f"| {mode} {case} {metric} | {statistics.median(baseline):.1f} | {statistics.median(kalv):.1f} | "
                      f"{before} | {after} |")

# The machine's part, per round: halts and wake-up IPIs per 1000 requests (all
# vCPUs, other work included), and the huge-page faults of the large message.
print("\n| run | halts per 1000 requests, floor/kalv | RES IPIs per 1000 requests, floor/kalv |"
      " thp_fault_alloc, floor/kalv |")
print("|---|---|---|---|")
for case in cases:
    for mode in ("ws", "wss"):
        requests_floor, requests_kalv = paired(case, mode, "requests")
        cells = []
        for metric in ("halts", "res_ipis", "thp_fault_alloc"):
            floor, kalv = paired(case, mode, metric)
            if metric != "thp_fault_alloc" and requests_floor:
                floor = [1000 * v / n for v, n in zip(floor, requests_floor)]
                kalv = [1000 * v / n for v, n in zip(kalv, requests_kalv)]
            elif metric != "thp_fault_alloc":
                floor = kalv = []
            cells.append(" ".join(f"{f:.0f}/{k:.0f}" for f, k in zip(floor, kalv)))
        if any(cells):
            print(f"| {mode} {case} | " + " | ".join(cells) + " |")
EOF
