#!/usr/bin/env bash
# TLS on the API beside nginx 1.22, in the same run, with the same ECDSA P-256 certificate and key
# (made here) and the same clients.
#   bench/tls_bench.sh      (root, or a user who may create user namespaces)
#
# Figures, each "median (min-max)" over REPEATS runs, hostprobe (HOSTPROBE_TLS_CERT_FILE on
# 127.0.0.1:8080) then nginx (ssl on 127.0.0.1:18443, worker_processes = the service's serving
# threads), then the ratio hostprobe / nginx:
#   1. full TLS 1.3 handshakes per second: CLIENTS parallel `openssl s_time -new -tls1_3` for DUR
#      seconds each (a fresh connection and a full handshake each time, no resumption, no request),
#      summed;
#   2. 401 answers per second on keep-alive TLS connections: wrk -tTHREADS -cCONNS -dDUR over
#      https, no credentials (hostprobe answers 401 before any other stage; nginx answers 401 from
#      auth_basic, keepalive_requests unlimited);
#   3. memory per idle keep-alive TLS connection (bench/idle_rss.py --tls, IDLE_CONNS connections
#      that each did one handshake and one request; nginx's master and workers summed).
# Beside each rate, the server's CPU per operation (user + system time of the process and its
# children, i.e. nginx's workers, over the run, divided by the operations): on a machine shared with
# other work the rates drift with the load, the CPU an operation costs much less. The two cores are
# shared by server and clients: the ratios are the figure, not the rates.
#
# Knobs: HOSTPROBE_BIN REPEATS=3 DUR=10 CONNS=100 THREADS=2 CLIENTS=2 IDLE_CONNS=2000
set -u
. "$(dirname "$0")/lib.sh"
bench_need nginx wrk openssl python3 unshare ip
bench_hostprobe_bin
bench_enter_netns "$@"
bench_begin

REPEATS="${REPEATS:-3}"
DUR="${DUR:-10}"
CONNS="${CONNS:-100}"
THREADS="${THREADS:-2}"
CLIENTS="${CLIENTS:-2}"
IDLE_CONNS="${IDLE_CONNS:-2000}"
NGINX_PORT=18443
SERVING_THREADS=$(($(nproc) > 2 ? $(nproc) : 2))

# --- the certificate, shared by both ---------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$BENCH_TMP/ca.key" \
    -out "$BENCH_TMP/ca.pem" -days 2 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$BENCH_TMP/key.pem" \
    -out "$BENCH_TMP/req.csr" -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$BENCH_TMP/ext"
openssl x509 -req -in "$BENCH_TMP/req.csr" -CA "$BENCH_TMP/ca.pem" -CAkey "$BENCH_TMP/ca.key" -CAcreateserial \
    -out "$BENCH_TMP/cert.pem" -days 30 -extfile "$BENCH_TMP/ext" 2>/dev/null
printf 'bench:{PLAIN}x\n' >"$BENCH_TMP/htpasswd"

cat >"$BENCH_TMP/nginx.conf" <<NGX
$(bench_nginx_user)
worker_processes $SERVING_THREADS;
pid $BENCH_TMP/nginx.pid;
events { worker_connections 20000; }
worker_rlimit_nofile 65536;
http {
    access_log off;
    keepalive_requests 1000000000;
    keepalive_timeout 300s;
    client_body_temp_path $BENCH_TMP/body;
    proxy_temp_path $BENCH_TMP/proxy;
    fastcgi_temp_path $BENCH_TMP/fastcgi;
    uwsgi_temp_path $BENCH_TMP/uwsgi;
    scgi_temp_path $BENCH_TMP/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT ssl;
        ssl_certificate $BENCH_TMP/cert.pem;
        ssl_certificate_key $BENCH_TMP/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_prefer_server_ciphers on;
        location / {
            auth_basic "Restricted";
            auth_basic_user_file $BENCH_TMP/htpasswd;
        }
    }
}
NGX

# CPU ticks of PID and its children (nginx's workers).
cpu_tree() {
    local total=0 p
    for p in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
        total=$((total + $(bench_cpu_ticks "$p")))
    done
    echo "$total"
}

# per_op TICKS RATE: microseconds of server CPU per operation over a DUR-second run.
per_op() {
    python3 -c "import os,sys; t,r,d=map(float,sys.argv[1:]); print('%.0f' % (t*1e6/os.sysconf('SC_CLK_TCK')/(r*d)) if r else 'nan')" \
        "$1" "$2" "$DUR"
}

# handshakes PORT PID: CLIENTS parallel s_time runs; prints the summed connections per second and
# the server's CPU microseconds per handshake.
handshakes() {
    local port="$1" pid="$2" i total=0 n t0
    t0=$(cpu_tree "$pid")
    for i in $(seq 1 "$CLIENTS"); do
        openssl s_time -connect "127.0.0.1:$port" -new -tls1_3 -time "$DUR" >"$BENCH_TMP/stime.$i" 2>&1 &
    done
    wait
    for i in $(seq 1 "$CLIENTS"); do
        n=$(awk '/connections in [0-9.]+ real seconds/ {print $1 / $4; exit}' "$BENCH_TMP/stime.$i")
        total=$(python3 -c "print(${total} + ${n:-0})")
    done
    echo "$total $(per_op $(($(cpu_tree "$pid") - t0)) "$total")"
}

keepalive() {
    local r rp n nn se q50 q99 t0
    t0=$(cpu_tree "$2")
    wrk -t"$THREADS" -c"$CONNS" -d"${DUR}s" --latency "$1" >"$BENCH_TMP/wrk.out" 2>&1
    read -r n rp nn se q50 q99 < <(bench_parse_wrk "$BENCH_TMP/wrk.out")
    # Every answer must be a 401: anything else measures something else.
    [ "$nn" = "$n" ] || echo "bench: $1: $nn of $n answers were not 401-like (non-2xx)" >&2
    echo "$rp $(per_op $(($(cpu_tree "$2") - t0)) "$rp")"
}

# Alternating runs, so that a drift of the machine touches both alike.
hp_hs=(); ng_hs=(); hp_ka=(); ng_ka=(); hp_hs_us=(); ng_hs_us=(); hp_ka_us=(); ng_ka_us=()
bench_start_hostprobe HOSTPROBE_TLS_CERT_FILE="$BENCH_TMP/cert.pem" HOSTPROBE_TLS_KEY_FILE="$BENCH_TMP/key.pem"
bench_start_nginx "$BENCH_TMP/nginx.conf"
bench_wait_port "$NGINX_PORT" || exit 1
hp_code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$BENCH_TMP/ca.pem" https://localhost:8080/robots.txt)
ng_code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$BENCH_TMP/ca.pem" "https://localhost:$NGINX_PORT/robots.txt")
echo "# hostprobe $HOSTPROBE_BIN, nginx $(nginx -v 2>&1 | cut -d/ -f2), $(openssl version | cut -d' ' -f1-2);" \
     "nproc=$(nproc), REPEATS=$REPEATS DUR=${DUR}s; sanity 401s: hostprobe=$hp_code nginx=$ng_code"
for r in $(seq 1 "$REPEATS"); do
    read -r a b < <(handshakes 8080 "$HP_PID"); hp_hs+=("$a"); hp_hs_us+=("$b"); sleep 1
    read -r a b < <(handshakes "$NGINX_PORT" "$NGX_PID"); ng_hs+=("$a"); ng_hs_us+=("$b"); sleep 1
    read -r a b < <(keepalive https://127.0.0.1:8080/robots.txt "$HP_PID"); hp_ka+=("$a"); hp_ka_us+=("$b"); sleep 1
    read -r a b < <(keepalive "https://127.0.0.1:$NGINX_PORT/robots.txt" "$NGX_PID"); ng_ka+=("$a"); ng_ka_us+=("$b")
    sleep 1
done
# row LABEL HP_RATES NG_RATES HP_US NG_US (arrays by name)
row() {
    local -n hr="$2" nr="$3" hu="$4" nu="$5"
    printf '%s: hostprobe %s/s, %s us CPU each | nginx %s/s, %s us CPU each | ratio %s (rate), %s (CPU per op, nginx / hostprobe)\n' \
        "$1" "$(bench_summary %.0f "${hr[@]}")" "$(bench_median "${hu[@]}")" "$(bench_summary %.0f "${nr[@]}")" \
        "$(bench_median "${nu[@]}")" "$(bench_ratio "$(bench_median "${hr[@]}")" "$(bench_median "${nr[@]}")")" \
        "$(bench_ratio "$(bench_median "${nu[@]}")" "$(bench_median "${hu[@]}")")"
}
row "full TLS 1.3 handshakes ($CLIENTS x s_time -new)" hp_hs ng_hs hp_hs_us ng_hs_us
row "401s on keep-alive TLS (wrk -t$THREADS -c$CONNS)" hp_ka ng_ka hp_ka_us ng_ka_us

# Fresh servers, so that what the runs above left in the heaps is not counted or hidden.
bench_stop "$HP_PID"; bench_stop "$NGX_PID"; sleep 1
bench_start_hostprobe HOSTPROBE_TLS_CERT_FILE="$BENCH_TMP/cert.pem" HOSTPROBE_TLS_KEY_FILE="$BENCH_TMP/key.pem"
python3 "$BENCH_DIR/idle_rss.py" --tls "$BENCH_TMP/ca.pem" 8080 "$HP_PID" "$IDLE_CONNS" | tee "$BENCH_TMP/idle-hp"
bench_stop "$HP_PID"
bench_start_nginx "$BENCH_TMP/nginx.conf"
bench_wait_port "$NGINX_PORT" || exit 1
python3 "$BENCH_DIR/idle_rss.py" --tls "$BENCH_TMP/ca.pem" "$NGINX_PORT" "$NGX_PID" "$IDLE_CONNS" | tee "$BENCH_TMP/idle-ng"
hp_b=$(awk '{print $(NF-3)}' "$BENCH_TMP/idle-hp"); ng_b=$(awk '{print $(NF-3)}' "$BENCH_TMP/idle-ng")
printf 'memory per idle keep-alive TLS connection: hostprobe %s B | nginx %s B | ratio %s\n' "$hp_b" "$ng_b" \
    "$(bench_ratio "$hp_b" "$ng_b")"
