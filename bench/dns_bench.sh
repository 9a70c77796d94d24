#!/usr/bin/env bash
# Names from DNS: the probe batches of bench/probe_bench.sh with every item a distinct name under a
# distinct registrable domain (n<i>.d<i>.test), which no hosts file holds, answered by the
# repository's fake name server on 127.0.0.1:53, this namespace's only resolver (`hosts: files dns`,
# `nameserver 127.0.0.1`): bench/name_server.c, or with NAME_SERVER=python tests/e2e/fake_dns.py,
# whose answers are the same but which spends about 12 us of CPU per query, on the cores the batch
# being measured needs. Each item costs the service two lookups:
# its registrable domain while it is parsed, its full name when it is probed.
#
#   HTTP: one /http/response-time/multi of HTTP_ITEMS (5,000) URLs, name server answering after
#     HTTP_DELAY_MS (1) ms, on local nginx listeners that answer a 1 KiB page and close
#     (keepalive_timeout 0), beside curl --parallel --parallel-max 200 fetching the same URLs
#     (curl resolves each name itself, through getaddrinfo on a thread of its own).
#   TCP: one /ping/multi of TCP_ITEMS (10,000) name:port items, name server answering after
#     TCP_DELAY_MS (100) ms, a distant name server's delay; and, with the name server at
#     HTTP_DELAY_MS, the same items beside nmap -sT -Pn -T5 --min-rate 5000, which resolves each
#     name once itself before it scans (NMAP_ITEMS, 2,000, of them: it resolves one name at a time).
#
# For each: items/s, and CPU per item (the service's and the name server's from /proc/PID/stat,
# the tools' own). One warm-up batch of each kind first, not counted; the contenders take turns,
# round after round (REPEATS, 3), and the table shows the median over the rounds with the range.
#
#   bench/dns_bench.sh      (root, or a user who may create user namespaces)
# Knobs: HOSTPROBE_BIN HTTP_ITEMS=5000 TCP_ITEMS=10000 NMAP_ITEMS=2000 HTTP_DELAY_MS=1
#        TCP_DELAY_MS=100 REPEATS=3 NAME_SERVER=c|python; SECOND_ADDRESS=127.0.0.2 (C server only)
#        answers every name with two A records, 127.0.0.1 first; HOSTPROBE_ENV="VAR=value ..." is passed to the service.
set -u
. "$(dirname "$0")/lib.sh"
bench_need nginx curl python3 unshare ip
bench_hostprobe_bin
bench_enter_netns "$@"
bench_begin

HTTP_ITEMS="${HTTP_ITEMS:-5000}"
TCP_ITEMS="${TCP_ITEMS:-10000}"
NMAP_ITEMS="${NMAP_ITEMS:-2000}"
HTTP_DELAY_MS="${HTTP_DELAY_MS:-1}"
TCP_DELAY_MS="${TCP_DELAY_MS:-100}"
REPEATS="${REPEATS:-3}"
NAME_SERVER="${NAME_SERVER:-c}"
[ "$NAME_SERVER" = python ] || bench_cc name_server
PORT_BASE=20000
PORTS=200
HZ="$(getconf CLK_TCK)"
ROOT="$(cd "$BENCH_DIR/.." && pwd)"

bench_start_targets "$PORT_BASE" "$PORTS"
bench_wait_port "$PORT_BASE" || exit 1

# Item i: the name n<i>.d<i>.test on port base + i mod 200 (the fake name server answers every name
# with 127.0.0.1).
python3 - "$BENCH_DIR" "$BENCH_TMP" "$HTTP_ITEMS" "$TCP_ITEMS" "$NMAP_ITEMS" "$PORT_BASE" "$PORTS" <<'PY'
import json, os, sys
sys.path.insert(0, sys.argv[1])
import batch_files
tmp, http_n, tcp_n, nmap_n, base, ports = sys.argv[2], *map(int, sys.argv[3:])
pair = lambda i: (f"n{i}.d{i}.test", base + i % ports)
batch_files.write(tmp, pair, http_n, tcp_n)
# nmap scans every name on every port it is given: one port, as many names.
json.dump([{"host": "n%d.d%d.test:%d" % (i, i, base)} for i in range(nmap_n)],
          open(os.path.join(tmp, "nmap.json"), "w"))
with open(os.path.join(tmp, "nmap.txt"), "w") as f:
    f.write("".join(f"n{i}.d{i}.test\n" for i in range(nmap_n)))
PY

# start_dns DELAY_MS: the name server, this namespace's resolver from now on; sets DNS_PID.
python3 -c "import sys; sys.path.insert(0, '$ROOT/tests/e2e'); from fake_dns import use_fake_dns; use_fake_dns()"
start_dns() {
    if [ "$NAME_SERVER" = python ]; then
        python3 -u - "$ROOT/tests/e2e" "$1" >"$BENCH_TMP/dns.out" 2>&1 <<'PY' &
import signal, sys
sys.path.insert(0, sys.argv[1])
from fake_dns import FakeDns
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
with FakeDns(delay=int(sys.argv[2]) / 1000):
    print("ready", flush=True)
    signal.sigwait([signal.SIGTERM])
PY
    else
        "$BENCH_BUILD/name_server" "$1" 127.0.0.1 ${SECOND_ADDRESS:-} >"$BENCH_TMP/dns.out" 2>&1 &
    fi
    DNS_PID=$!
    bench_track "$DNS_PID"
    for _ in $(seq 1 100); do grep -q ready "$BENCH_TMP/dns.out" 2>/dev/null && return 0; sleep 0.05; done
    echo "bench: the fake name server did not start" >&2
    exit 1
}

# stop_dns: stops the name server; the C one says how many queries it had (two per lookup, more
# when answers were lost and asked again).
stop_dns() {
    bench_stop "$DNS_PID"
    if [ "$NAME_SERVER" != python ]; then echo "name server: $(tail -1 "$BENCH_TMP/dns.out")"; fi
}

# hostprobe_batch PATH BODY KIND ITEMS -> sets HP_RATE, HP_SECS, HP_CPU_US, HP_OK, DNS_CPU_US
hostprobe_batch() {
    local path="$1" body="$2" kind="$3" items="$4" c0 c1 d0 d1 status
    [ "$ROUND" = 1 ] && bench_post "$path" "$body" >/dev/null
    c0=$(bench_cpu_ticks "$HP_PID"); d0=$(bench_cpu_ticks "$DNS_PID")
    read -r status HP_SECS < <(bench_post "$path" "$body")
    c1=$(bench_cpu_ticks "$HP_PID"); d1=$(bench_cpu_ticks "$DNS_PID")
    HP_OK=$(bench_count_ok "$BENCH_TMP/answer.json" "$kind")
    HP_RATE=$(python3 -c "print('%.0f' % ($items / $HP_SECS))")
    HP_CPU_US=$(python3 -c "print('%.0f' % (($c1 - $c0) / $HZ * 1e6 / $items))")
    DNS_CPU_US=$(python3 -c "print('%.0f' % (($d1 - $d0) / $HZ * 1e6 / $items))")
    echo "hostprobe $path, $items items: status $status, $HP_OK succeeded, ${HP_SECS} s -> $HP_RATE items/s, service CPU $HP_CPU_US us/item (name server $DNS_CPU_US us/item)"
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), nproc=$(nproc), load $(cut -d' ' -f1-3 /proc/loadavg); names from the $NAME_SERVER name server"
bench_start_hostprobe ${HOSTPROBE_ENV:-}
echo "# hostprobe $HOSTPROBE_BIN ${HOSTPROBE_ENV:-}"

R_HTTP=(); R_HTTP_CPU=(); R_CURL=(); R_CURL_CPU=(); Q_CURL=()
R_TCP=(); R_TCP_SECS=(); R_TCP_CPU=(); R_PING_N=(); R_NMAP=(); Q_NMAP=()
for ROUND in $(seq 1 "$REPEATS"); do
    echo "# round $ROUND of $REPEATS"
    start_dns "$HTTP_DELAY_MS"
    hostprobe_batch /http/response-time/multi "$BENCH_TMP/http.json" http "$HTTP_ITEMS"
    R_HTTP+=("$HP_RATE"); R_HTTP_CPU+=("$HP_CPU_US")
    bench_timed "$BENCH_TMP/curl.time" curl --parallel --parallel-max 200 -s --no-progress-meter -w '%{http_code}\n' \
        -K "$BENCH_TMP/curl.cfg" >"$BENCH_TMP/curl.codes" 2>"$BENCH_TMP/curl.err"
    read -r secs cpu <"$BENCH_TMP/curl.time"
    ok=$(grep -cx 200 "$BENCH_TMP/curl.codes")
    rate=$(python3 -c "print('%.0f' % ($HTTP_ITEMS / $secs))")
    R_CURL+=("$rate"); R_CURL_CPU+=("$(python3 -c "print('%.0f' % ($cpu * 1e6 / $HTTP_ITEMS))")")
    Q_CURL+=("$(bench_ratio "$HP_RATE" "$rate")")
    echo "curl --parallel --parallel-max 200, same $HTTP_ITEMS URLs: $ok answered 200, $secs s -> $rate transfers/s, curl CPU ${R_CURL_CPU[-1]} us/transfer"

    if command -v nmap >/dev/null 2>&1; then
        hostprobe_batch /ping/multi "$BENCH_TMP/nmap.json" tcp "$NMAP_ITEMS"
        R_PING_N+=("$HP_RATE")
        bench_timed "$BENCH_TMP/nmap.time" nmap -sT -Pn -T5 --min-rate 5000 -p "$PORT_BASE" \
            -iL "$BENCH_TMP/nmap.txt" -oG "$BENCH_TMP/nmap.out" >/dev/null
        read -r secs cpu <"$BENCH_TMP/nmap.time"
        open=$(grep -o '/open/' "$BENCH_TMP/nmap.out" | wc -l)
        rate=$(python3 -c "print('%.0f' % ($NMAP_ITEMS / $secs))")
        R_NMAP+=("$rate"); Q_NMAP+=("$(bench_ratio "$HP_RATE" "$rate")")
        echo "nmap -sT -Pn -T5 --min-rate 5000, same $NMAP_ITEMS names, one port: $open open, $secs s -> $rate probes/s, nmap CPU $(python3 -c "print('%.0f' % ($cpu * 1e6 / $NMAP_ITEMS))") us/probe"
    fi
    stop_dns

    start_dns "$TCP_DELAY_MS"
    hostprobe_batch /ping/multi "$BENCH_TMP/tcp.json" tcp "$TCP_ITEMS"
    R_TCP+=("$HP_RATE"); R_TCP_SECS+=("$HP_SECS"); R_TCP_CPU+=("$HP_CPU_US")
    stop_dns
done

echo
echo "## Names from DNS, median (range) over $REPEATS rounds"
echo "| | hostprobe | peer | ratio |"
echo "|---|---|---|---|"
echo "| HTTP items/s, $HTTP_ITEMS names, DNS after $HTTP_DELAY_MS ms | $(bench_summary %.0f "${R_HTTP[@]}") | curl --parallel $(bench_summary %.0f "${R_CURL[@]}") | $(bench_summary %.2f "${Q_CURL[@]}") |"
echo "| CPU per HTTP item, us | $(bench_summary %.0f "${R_HTTP_CPU[@]}") | curl $(bench_summary %.0f "${R_CURL_CPU[@]}") | |"
if [ ${#R_NMAP[@]} -gt 0 ]; then
    echo "| TCP items/s, $NMAP_ITEMS names, DNS after $HTTP_DELAY_MS ms | $(bench_summary %.0f "${R_PING_N[@]}") | nmap $(bench_summary %.0f "${R_NMAP[@]}") | $(bench_summary %.1f "${Q_NMAP[@]}") |"
fi
echo "| TCP batch of $TCP_ITEMS names, DNS after $TCP_DELAY_MS ms: seconds | $(bench_summary %.2f "${R_TCP_SECS[@]}") | | |"
echo "| CPU per TCP item, us | $(bench_summary %.0f "${R_TCP_CPU[@]}") | | |"
