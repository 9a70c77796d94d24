#!/usr/bin/env bash
# The request pipeline under load beside nginx, pair by pair in one run on one machine:
#   1. authenticated: GET /robots.txt with credentials, wrk -t2 -c100 with "Connection: close",
#      every connection from its own loopback source address (bench/source_spread.c, preloaded
#      into wrk), so the per-address rate limit never answers 429 and the figure is the whole
#      chain (Basic auth, two severity-log appends, rate-limit check, static handler) plus a
#      connection per request. Beside it nginx auth_basic {PLAIN} with access_log on, same load.
#   2. 401: no credentials, wrk -t2 -c100 keep-alive; nothing is logged or counted. Beside it
#      nginx's 401 from auth_basic, access_log on.
#   3. memory per idle keep-alive connection: IDLE_CONNS (10,000) connections, each after one
#      authenticated GET /robots.txt, held open against a fresh service and a fresh nginx
#      (bench/idle_rss.py; nginx's master and workers summed).
# Each throughput line: Requests/sec as "median (min-max)" over REPEATS runs of DUR seconds, the
# service and nginx taking turns run by run; each ratio is taken within one round.
# nginx: its Debian package, 2 workers (one a core), configuration written here at run time.
#
#   bench/pipeline_bench.sh      (root, or a user who may create user namespaces)
# Knobs: HOSTPROBE_BIN REPEATS=3 DUR=10 CONNS=100 IDLE_CONNS=10000
set -u
. "$(dirname "$0")/lib.sh"
bench_need nginx wrk curl python3 gcc unshare ip
bench_hostprobe_bin
bench_cc_so source_spread
bench_enter_netns "$@"
bench_begin

REPEATS="${REPEATS:-3}"
DUR="${DUR:-10}"
CONNS="${CONNS:-100}"
IDLE_CONNS="${IDLE_CONNS:-10000}"
NGINX_PORT=18080
SPREAD="$BENCH_BUILD/source_spread.so"

mkdir -p "$BENCH_TMP/www"
printf 'User-Agent: *\nDisallow: /' >"$BENCH_TMP/www/robots.txt"
printf '%s:{PLAIN}%s\n' "$BENCH_USER" "$BENCH_PASS" >"$BENCH_TMP/htpasswd"
chmod 644 "$BENCH_TMP/www/robots.txt" "$BENCH_TMP/htpasswd"
cat >"$BENCH_TMP/nginx.conf" <<EOF
worker_processes 2;
$(bench_nginx_user)
worker_rlimit_nofile 65536;
pid $BENCH_TMP/nginx.pid;
events { worker_connections 20000; }
http {
    default_type text/plain;
    keepalive_requests 1000000;
    keepalive_timeout 300;
    access_log $BENCH_TMP/access.log;
    server {
        listen 127.0.0.1:$NGINX_PORT backlog=4096;
        root $BENCH_TMP/www;
        location / { auth_basic "Restricted"; auth_basic_user_file $BENCH_TMP/htpasswd; }
    }
}
EOF

# One wrk run of DUR seconds against URL; sets RPS, P99, N (requests), NON (non-2xx) and SERR.
run_wrk() {
    local url="$1"
    shift
    env "${WRK_ENV[@]}" wrk -t2 -c"$CONNS" -d"${DUR}s" --latency "$@" "$url" >"$BENCH_TMP/wrk.out" 2>&1
    read -r N RPS NON SERR _ P99 < <(bench_parse_wrk "$BENCH_TMP/wrk.out")
    sleep 1
}

# pair LABEL_HP LABEL_NG URL_HP URL_NG WRK_ARGS...: REPEATS rounds, the service then nginx in each,
# since the machine's speed drifts between minutes; a line per side as "median (min-max)". Sets
# HP_MEDIAN, NG_MEDIAN and RATIOS (one per round, from that round's two runs).
pair() {
    local label_hp="$1" label_ng="$2" url_hp="$3" url_ng="$4" r
    shift 4
    local hp=() ng=() hp_lat=() ng_lat=() hp_non=0 ng_non=0 hp_err=0 ng_err=0 hp_n=0 ng_n=0
    RATIOS=()
    for r in $(seq 1 "$REPEATS"); do
        run_wrk "$url_hp" "$@"
        hp+=("$RPS"); hp_lat+=("$P99"); hp_non=$((hp_non + NON)); hp_err=$((hp_err + SERR)); hp_n=$((hp_n + N))
        run_wrk "$url_ng" "$@"
        ng+=("$RPS"); ng_lat+=("$P99"); ng_non=$((ng_non + NON)); ng_err=$((ng_err + SERR)); ng_n=$((ng_n + N))
        RATIOS+=("$(bench_ratio "${hp[-1]}" "$RPS")")
    done
    HP_MEDIAN="$(bench_median "${hp[@]}")"
    NG_MEDIAN="$(bench_median "${ng[@]}")"
    echo "$label_hp: $(bench_summary %.0f "${hp[@]}") req/s | p99 $(bench_summary %.2f "${hp_lat[@]}") ms | non-2xx $hp_non of $hp_n | socket errors $hp_err"
    echo "$label_ng: $(bench_summary %.0f "${ng[@]}") req/s | p99 $(bench_summary %.2f "${ng_lat[@]}") ms | non-2xx $ng_non of $ng_n | socket errors $ng_err"
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), nproc=$(nproc), load $(cut -d' ' -f1-3 /proc/loadavg); wrk -t2 -c$CONNS -d${DUR}s, REPEATS=$REPEATS; nginx $(nginx -v 2>&1 | cut -d/ -f2)"
bench_start_hostprobe
HP="http://127.0.0.1:8080/robots.txt"
bench_start_nginx "$BENCH_TMP/nginx.conf"
bench_wait_port "$NGINX_PORT" || exit 1
NG="http://127.0.0.1:$NGINX_PORT/robots.txt"
echo "# sanity: hostprobe $(curl -s -o /dev/null -w '%{http_code}' -H "$BENCH_AUTH" "$HP") / $(curl -s -o /dev/null -w '%{http_code}' "$HP"), nginx $(curl -s -o /dev/null -w '%{http_code}' -H "$BENCH_AUTH" "$NG") / $(curl -s -o /dev/null -w '%{http_code}' "$NG") (with / without credentials)"

WRK_ENV=(LD_PRELOAD="$SPREAD")
logged0=$(cat "$BENCH_TMP"/hp.*/logs/*.log 2>/dev/null | wc -l)
: >"$BENCH_TMP/access.log"
pair "hostprobe authenticated GET /robots.txt, connection per request, many source addresses" \
    "nginx auth_basic {PLAIN} + access_log, same load" "$HP" "$NG" -H "$BENCH_AUTH" -H "Connection: close"
AUTH_HP="$HP_MEDIAN"; AUTH_NG="$NG_MEDIAN"; AUTH_Q=("${RATIOS[@]}")
logged1=$(cat "$BENCH_TMP"/hp.*/logs/*.log 2>/dev/null | wc -l)
echo "# severity-log lines the service wrote meanwhile: $((logged1 - logged0)); nginx access_log lines: $(wc -l <"$BENCH_TMP/access.log")"

WRK_ENV=()
pair "hostprobe 401, no credentials, keep-alive" "nginx 401 auth_basic + access_log, keep-alive" "$HP" "$NG"
U_HP="$HP_MEDIAN"; U_NG="$NG_MEDIAN"; U_Q=("${RATIOS[@]}")
echo "# hostprobe peak RSS under load $(bench_hwm_kb "$HP_PID") kB"
bench_stop "$HP_PID"
bench_stop "$NGX_PID"

bench_start_hostprobe
echo -n "hostprobe "
python3 "$BENCH_DIR/idle_rss.py" 8080 "$HP_PID" "$IDLE_CONNS" "$BENCH_AUTH" | tee "$BENCH_TMP/idle-hp"
bench_stop "$HP_PID"
bench_start_nginx "$BENCH_TMP/nginx.conf"
bench_wait_port "$NGINX_PORT" || exit 1
echo -n "nginx "
python3 "$BENCH_DIR/idle_rss.py" "$NGINX_PORT" "$NGX_PID" "$IDLE_CONNS" "$BENCH_AUTH" | tee "$BENCH_TMP/idle-ng"
bench_stop "$NGX_PID"
IDLE_HP=$(grep -oE '[0-9-]+ bytes per' "$BENCH_TMP/idle-hp" | cut -d' ' -f1)
IDLE_NG=$(grep -oE '[0-9-]+ bytes per' "$BENCH_TMP/idle-ng" | cut -d' ' -f1)

echo
echo "figure | hostprobe | nginx | ratio (median of the rounds' ratios, range)"
echo "authenticated req/s, connection per request | $(printf %.0f "$AUTH_HP") | $(printf %.0f "$AUTH_NG") | $(bench_summary %.2f "${AUTH_Q[@]}")"
echo "401 req/s, keep-alive | $(printf %.0f "$U_HP") | $(printf %.0f "$U_NG") | $(bench_summary %.2f "${U_Q[@]}")"
echo "bytes per idle keep-alive connection ($IDLE_CONNS held) | $IDLE_HP | $IDLE_NG | $(bench_ratio "$IDLE_HP" "$IDLE_NG")"
