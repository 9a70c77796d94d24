#!/usr/bin/env bash
# Probe batches side by side with the tools one would otherwise use, in one run on one machine:
#
#   HTTP: one /http/response-time/multi of HTTP_ITEMS (5,000) URLs under t1..t50.probe.test, on
#     local nginx listeners that answer a 1 KiB page and close (keepalive_timeout 0, so every probe
#     opens a fresh connection), beside
#       - curl --parallel --parallel-max 200 (one process) fetching the same URLs, and
#       - wrk -t2 -c200 with "Connection: close" against one of them: the ceiling, what this machine
#         manages when neither a name lookup nor a batch is involved, and
#       - Prometheus' blackbox_exporter (its http_2xx module), driven by wrk over keep-alive
#         connections at 50 and at 200 probes in flight, each request naming the next of the same
#         URLs; its better concurrency counts, and only answers that say probe_success 1.
#     For each: probes/s and CPU per probe (the service's and the exporter's from /proc/PID/stat,
#     the tools' own).
#   TCP: one /ping/multi of TCP_ITEMS (10,000) name:port pairs beside bench/tcp_connect.c (names
#     resolved once, 1,000 non-blocking connects in flight on epoll, close on connect) and
#     nmap -sT -n -Pn -T5 --min-rate 5000 over the same 10,000 address:port pairs.
#
# The service gets one warm-up batch of each kind first (not counted): the first batch of a fresh
# process also pays for starting its threads and growing its heap.
#
#   bench/probe_bench.sh      (root, or a user who may create user namespaces)
# Knobs: HOSTPROBE_BIN (default: scripts/build, then build/hostprobe) HTTP_ITEMS=5000
#        TCP_ITEMS=10000 DUR=5 (seconds of wrk) REPEATS=3
# The contenders take turns, round after round (REPEATS rounds): on this shared VM the machine's
# speed drifts by a third within minutes, so each ratio is taken within one round, back to back,
# and the table shows the median over the rounds with the range.
set -u
. "$(dirname "$0")/lib.sh"
bench_need nginx curl wrk python3 gcc unshare ip
EXPORTER="$(command -v prometheus-blackbox-exporter || true)"
bench_hostprobe_bin
bench_cc tcp_connect
bench_enter_netns "$@"
bench_begin

HTTP_ITEMS="${HTTP_ITEMS:-5000}"
TCP_ITEMS="${TCP_ITEMS:-10000}"
DUR="${DUR:-5}"
REPEATS="${REPEATS:-3}"
PORT_BASE=20000
PORTS=200
HZ="$(getconf CLK_TCK)"

# --- targets: one nginx process on 200 ports of every loopback address --------------------------
bench_start_targets "$PORT_BASE" "$PORTS"
TARGET_PID="$NGX_PID"
bench_wait_port "$PORT_BASE" 127.0.1.1 || exit 1
bench_wait_port $((PORT_BASE + PORTS - 1)) 127.0.1.50 || exit 1

# The same items for every contender: item i is name t(i mod 50 + 1) on port base + (i div 50) mod
# 200, so 10,000 TCP items are 10,000 distinct pairs, as nmap scans them.
python3 - "$BENCH_DIR" "$BENCH_TMP" "$HTTP_ITEMS" "$TCP_ITEMS" "$PORT_BASE" "$PORTS" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import batch_files
tmp, http_n, tcp_n, base, ports = sys.argv[2], *map(int, sys.argv[3:])
pair = lambda i: (f"t{i % 50 + 1}.probe.test", base + (i // 50) % ports)
batch_files.write(tmp, pair, http_n, tcp_n)
with open(os.path.join(tmp, "tcp.txt"), "w") as f:
    for i in range(tcp_n):
        f.write("%s %d\n" % pair(i))
PY

# The exporter's probe module: a plain GET over IPv4, as the service's probes go.
EXPORTER_PORT=19115
start_exporter() {
    cat >"$BENCH_TMP/blackbox.yml" <<'YML'
modules:
  http_2xx:
    prober: http
    timeout: 5s
    http:
      preferred_ip_protocol: ip4
      ip_protocol_fallback: false
YML
    # wrk asks for probe i's URL as the batch's item i (the same 50 names on 200 ports), and counts
    # only the answers whose metrics say the probe succeeded.
    cat >"$BENCH_TMP/exporter.lua" <<LUA
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) n = 0; oks = 0; fails = 0 end
function request()
  local i = n
  n = n + 1
  local target = string.format("http%%3A%%2F%%2Ft%d.probe.test%%3A%d%%2F", i % 50 + 1, $PORT_BASE + math.floor(i / 50) % $PORTS)
  return wrk.format("GET", "/probe?module=http_2xx&target=" .. target)
end
function response(status, headers, body)
  if status == 200 and string.find(body, "\nprobe_success 1", 1, true) then oks = oks + 1 else fails = fails + 1 end
end
function done(summary, latency, requests)
  local ok, f = 0, 0
  for _, t in ipairs(threads) do ok = ok + t:get("oks"); f = f + t:get("fails") end
  io.write(string.format("PROBES ok=%d fail=%d\n", ok, f))
end
LUA
    "$EXPORTER" --config.file="$BENCH_TMP/blackbox.yml" --web.listen-address="127.0.0.1:$EXPORTER_PORT" \
        --log.level=warn >"$BENCH_TMP/exporter.log" 2>&1 &
    EXPORTER_PID=$!
    bench_track "$EXPORTER_PID"
    bench_wait_port "$EXPORTER_PORT" || exit 1
}

# exporter_run CONCURRENCY -> "probes/s us_of_exporter_CPU_per_probe failed"
exporter_run() {
    local c0 c1
    c0=$(bench_cpu_ticks "$EXPORTER_PID")
    wrk -t1 -c"$1" -d"${DUR}s" --timeout 10s -s "$BENCH_TMP/exporter.lua" \
        "http://127.0.0.1:$EXPORTER_PORT/" >"$BENCH_TMP/exporter.out" 2>&1
    c1=$(bench_cpu_ticks "$EXPORTER_PID")
    python3 - "$BENCH_TMP/exporter.out" "$c0" "$c1" "$HZ" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
c0, c1, hz = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
m = re.search(r"PROBES ok=(\d+) fail=(\d+)", t)
ok, fail = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
d = re.search(r"requests in ([\d.]+)(ms|s|m)", t)
secs = float(d.group(1)) * {"ms": 0.001, "s": 1, "m": 60}[d.group(2)] if d else 0
print("%.0f %.0f %d" % (ok / secs if ok and secs else 0, (c1 - c0) / hz * 1e6 / ok if ok else 0, fail))
PY
}


# hostprobe_batch PATH BODY KIND ITEMS -> sets HP_RATE, HP_CPU_US, HP_OK
hostprobe_batch() {
    local path="$1" body="$2" kind="$3" items="$4" c0 c1 status secs
    [ "$ROUND" = 1 ] && bench_post "$path" "$body" >/dev/null
    c0=$(bench_cpu_ticks "$HP_PID")
    read -r status secs < <(bench_post "$path" "$body")
    c1=$(bench_cpu_ticks "$HP_PID")
    HP_OK=$(bench_count_ok "$BENCH_TMP/answer.json" "$kind")
    HP_RATE=$(python3 -c "print('%.0f' % ($items / $secs))")
    HP_CPU_US=$(python3 -c "print('%.0f' % (($c1 - $c0) / $HZ * 1e6 / $items))")
    echo "hostprobe $path, $items items: status $status, $HP_OK succeeded, ${secs} s -> $HP_RATE probes/s, service CPU $HP_CPU_US us/probe"
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), nproc=$(nproc), load $(cut -d' ' -f1-3 /proc/loadavg); target nginx $(nginx -v 2>&1 | cut -d/ -f2), 1 process, keepalive_timeout 0, 1 KiB body"
bench_start_hostprobe
echo "# hostprobe $HOSTPROBE_BIN"
if [ -n "$EXPORTER" ]; then
    start_exporter
    echo "# blackbox_exporter $("$EXPORTER" --version 2>&1 | head -1 | awk '{print $3}'), GOMAXPROCS unset (both cores)"
    exporter_run 200 >/dev/null   # warm-up, not counted
fi

# Every item is parsed (a lookup and an address-log row each) before any is probed; the rows'
# own time stamps tell how much of the batch that took.
parse_span() {
    python3 - "$TCP_ITEMS" "$BENCH_TMP"/hp.*/logs/urls.csv <<'PY'
import datetime, sys
rows = open(sys.argv[2]).read().splitlines()[-int(sys.argv[1]):]
stamp = lambda r: datetime.datetime(*map(int, r.split(",")[:6]), int(r.split(",")[6]) * 1000)
print("# of it, the parse of all %d items before the first probe: %.3f s (first to last address-log row)"
      % (len(rows), (stamp(rows[-1]) - stamp(rows[0])).total_seconds()))
PY
}

R_HTTP_HP=(); R_HTTP_CPU=(); R_CURL=(); R_CURL_CPU=(); R_WRK=(); R_TCP_HP=(); R_TCP_C=(); R_NMAP=()
R_BBE=(); R_BBE_CPU=()
Q_CURL=(); Q_WRK=(); Q_CPU=(); Q_C=(); Q_NMAP=(); Q_BBE=(); Q_BBE_CPU=()
for ROUND in $(seq 1 "$REPEATS"); do
    echo "# round $ROUND of $REPEATS"
    # --- HTTP ------------------------------------------------------------------------------------------
    hostprobe_batch /http/response-time/multi "$BENCH_TMP/http.json" http "$HTTP_ITEMS"
    HTTP_HP="$HP_RATE"; HTTP_HP_CPU="$HP_CPU_US"

    bench_timed "$BENCH_TMP/curl.time" curl --parallel --parallel-max 200 -s --no-progress-meter -w '%{http_code}\n' \
        -K "$BENCH_TMP/curl.cfg" >"$BENCH_TMP/curl.codes" 2>"$BENCH_TMP/curl.err"
    read -r secs cpu <"$BENCH_TMP/curl.time"
    ok=$(grep -cx 200 "$BENCH_TMP/curl.codes")
    HTTP_CURL=$(python3 -c "print('%.0f' % ($HTTP_ITEMS / $secs))")
    HTTP_CURL_CPU=$(python3 -c "print('%.0f' % ($cpu * 1e6 / $HTTP_ITEMS))")
    echo "curl --parallel --parallel-max 200, same $HTTP_ITEMS URLs: $ok answered 200, $secs s -> $HTTP_CURL probes/s, curl CPU $HTTP_CURL_CPU us/probe"

    bench_timed "$BENCH_TMP/wrk.time" wrk -t2 -c200 -d"${DUR}s" --latency -H 'Connection: close' \
        "http://t1.probe.test:$PORT_BASE/" >"$BENCH_TMP/wrk.out"
    read -r n rps non serr _p50 _p99 < <(bench_parse_wrk "$BENCH_TMP/wrk.out")
    read -r _secs cpu <"$BENCH_TMP/wrk.time"
    HTTP_WRK=$(python3 -c "print('%.0f' % $rps)")
    echo "wrk -t2 -c200 -d${DUR}s Connection: close (ceiling): $HTTP_WRK req/s, $n requests, non-2xx $non, socket errors $serr, wrk CPU $(python3 -c "print('%.0f' % ($cpu * 1e6 / max($n, 1)))") us/request"

    if [ -n "$EXPORTER" ]; then
        BBE=0; BBE_CPU=0
        for c in 50 200; do
            read -r rate cpu fail < <(exporter_run "$c")
            echo "blackbox_exporter http_2xx, $c in flight, ${DUR}s: $rate probes/s succeeded ($fail failed), exporter CPU $cpu us/probe"
            if [ "$rate" -gt "$BBE" ]; then BBE="$rate"; BBE_CPU="$cpu"; fi
        done
        R_BBE+=("$BBE"); R_BBE_CPU+=("$BBE_CPU")
        Q_BBE+=("$(bench_ratio "$HTTP_HP" "$BBE")"); Q_BBE_CPU+=("$(bench_ratio "$HTTP_HP_CPU" "$BBE_CPU")")
    fi

    # --- TCP -------------------------------------------------------------------------------------------
    hostprobe_batch /ping/multi "$BENCH_TMP/tcp.json" tcp "$TCP_ITEMS"
    TCP_HP="$HP_RATE"
    parse_span

    bench_timed "$BENCH_TMP/c.time" "$BENCH_BUILD/tcp_connect" "$BENCH_TMP/tcp.txt" 1000 >"$BENCH_TMP/c.out"
    read -r _ _ _ c_alive _ _ _ TCP_C <"$BENCH_TMP/c.out"
    read -r secs cpu <"$BENCH_TMP/c.time"
    echo "bench/tcp_connect.c, same $TCP_ITEMS pairs, 1000 in flight: $c_alive alive -> $TCP_C probes/s, CPU $(python3 -c "print('%.1f' % ($cpu * 1e6 / $TCP_ITEMS))") us/probe"

    TCP_NMAP=""
    if command -v nmap >/dev/null 2>&1; then
        # The same pairs as the batch when TCP_ITEMS is a multiple of 50 up to 10,000.
        nmap_ports=$((TCP_ITEMS / 50 < PORTS ? TCP_ITEMS / 50 : PORTS))
        bench_timed "$BENCH_TMP/nmap.time" nmap -sT -n -Pn -T5 --min-rate 5000 \
            -p "$PORT_BASE-$((PORT_BASE + nmap_ports - 1))" 127.0.1.1-50 -oG "$BENCH_TMP/nmap.out" >/dev/null
        read -r secs cpu <"$BENCH_TMP/nmap.time"
        open=$(grep -o '/open/' "$BENCH_TMP/nmap.out" | wc -l)
        TCP_NMAP=$(python3 -c "print('%.0f' % ($((50 * nmap_ports)) / $secs))")
        echo "nmap -sT -n -Pn -T5 --min-rate 5000, 50 addresses x $nmap_ports ports: $open open, $secs s -> $TCP_NMAP probes/s"
    else
        echo "nmap: not installed (scripts/setup --bench), no figure"
    fi
    R_HTTP_HP+=("$HTTP_HP"); R_HTTP_CPU+=("$HTTP_HP_CPU"); R_CURL+=("$HTTP_CURL"); R_CURL_CPU+=("$HTTP_CURL_CPU")
    R_WRK+=("$HTTP_WRK"); R_TCP_HP+=("$TCP_HP"); R_TCP_C+=("$TCP_C")
    Q_CURL+=("$(bench_ratio "$HTTP_HP" "$HTTP_CURL")"); Q_WRK+=("$(bench_ratio "$HTTP_HP" "$HTTP_WRK")")
    Q_CPU+=("$(bench_ratio "$HTTP_HP_CPU" "$HTTP_CURL_CPU")"); Q_C+=("$(bench_ratio "$TCP_HP" "$TCP_C")")
    if [ -n "$TCP_NMAP" ]; then R_NMAP+=("$TCP_NMAP"); Q_NMAP+=("$(bench_ratio "$TCP_HP" "$TCP_NMAP")"); fi
done
echo "# hostprobe peak RSS $(bench_hwm_kb "$HP_PID") kB"
bench_stop "$HP_PID"
[ -n "$EXPORTER" ] && bench_stop "$EXPORTER_PID"
bench_stop "$TARGET_PID"

# ROW LABEL SERVICE_VALUES PEER_LABEL PEER_VALUES RATIOS: medians (ranges) over the rounds.
row() {
    local -n hp="$2" peer="$4" q="$5"
    echo "$1 | $(bench_summary %.0f "${hp[@]}") | $3 $(bench_summary %.0f "${peer[@]}") | $(bench_summary %.2f "${q[@]}")"
}
echo
echo "figure (median of $REPEATS rounds, range) | hostprobe | peer or limit | ratio within a round"
row "HTTP probes/s, $HTTP_ITEMS in one batch" R_HTTP_HP "curl --parallel" R_CURL Q_CURL
row "HTTP probes/s vs ceiling" R_HTTP_HP "wrk Connection: close" R_WRK Q_WRK
row "CPU per HTTP probe, us" R_HTTP_CPU curl R_CURL_CPU Q_CPU
if [ ${#R_BBE[@]} -gt 0 ]; then
    row "HTTP probes/s vs exporter" R_HTTP_HP "blackbox_exporter http_2xx, better of 50/200 in flight" R_BBE Q_BBE
    row "CPU per HTTP probe vs exporter, us" R_HTTP_CPU blackbox_exporter R_BBE_CPU Q_BBE_CPU
else
    echo "(blackbox_exporter not installed: scripts/setup --bench)"
fi
row "TCP probes/s, $TCP_ITEMS in one batch" R_TCP_HP tcp_connect.c R_TCP_C Q_C
[ ${#R_NMAP[@]} -gt 0 ] && row "TCP probes/s vs nmap" R_TCP_HP nmap R_NMAP Q_NMAP
exit 0
