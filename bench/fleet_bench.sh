#!/usr/bin/env bash
# Fleet costs, self-contained (Redis, HAProxy, wrk from Debian; scripts/setup --bench):
#   bash bench/fleet_bench.sh        (from the repository root, as root: runs in a private netns)
#
#   1. one instance, the authenticated pipeline with many client addresses (wrk sets
#      X-Forwarded-For from a pool of ADDRS addresses; the instance trusts the loopback peer),
#      rate-limit windows in memory, then in Redis: requests/s and the ratio Redis/memory.
#   2. three instances behind HAProxy (TCP mode, round robin, wrk's X-Forwarded-For passed on)
#      against one instance direct, both with windows in Redis: requests/s and the ratio.
#   3. exactness under load: BURST requests per client for CLIENTS clients fired at once through
#      HAProxy across the three instances within one window; every client must get exactly 10 200s.
# Each wrk figure is the median of REPEATS runs. Knobs: HOSTPROBE_BIN=build/hostprobe REPEATS=3
# DUR=8 CONNS=64 THREADS=2 ADDRS=20000 CLIENTS=40 BURST=30
set -u
HERE="$(cd "$(dirname "$0")" && pwd)"
HOSTPROBE_BIN="$(realpath "${HOSTPROBE_BIN:-$HERE/../build/hostprobe}")"
if [ "${FLEET_BENCH_IN_NETNS:-}" != 1 ]; then
  exec unshare -n -m --propagation private env FLEET_BENCH_IN_NETNS=1 HOSTPROBE_BIN="$HOSTPROBE_BIN" bash "$0" "$@"
fi
ip link set lo up
for tool in wrk redis-server haproxy python3 curl; do
  command -v "$tool" >/dev/null || { echo "fleet_bench: $tool is missing (scripts/setup --bench)" >&2; exit 1; }
done
REPEATS="${REPEATS:-3}" DUR="${DUR:-8}" CONNS="${CONNS:-64}" THREADS="${THREADS:-2}" ADDRS="${ADDRS:-20000}"
CLIENTS="${CLIENTS:-40}" BURST="${BURST:-30}"
PASS=bench-pass-123
AUTH="Basic $(printf 'admin:%s' "$PASS" | base64 -w0)"
TMP="$(mktemp -d /tmp/fleet-bench-XXXXXX)"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_port() {
  local i
  for i in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "fleet_bench: nothing listens on $1" >&2; exit 1
}

# start_instance N [REDIS_URL]: API on 127.0.0.1:900N, metrics on 910N.
start_instance() {
  local n="$1" redis="${2:-}" dir="$TMP/hp$1"
  mkdir -p "$dir"
  (cd "$dir" && exec env -i PATH="$PATH" TZ=UTC BASIC_AUTH_PASSWORD="$PASS" HOSTPROBE_LISTEN="127.0.0.1:900$n" \
     HOSTPROBE_METRICS_LISTEN="127.0.0.1:910$n" HOSTPROBE_TRUSTED_PROXIES=127.0.0.1 \
     ${redis:+HOSTPROBE_RATE_LIMIT_REDIS=$redis} "$HOSTPROBE_BIN" </dev/null >/dev/null 2>"$dir/err") &
  PIDS+=($!)
  wait_port "900$n"
  if [ -n "$redis" ]; then
    local i
    for i in $(seq 1 100); do
      curl -s "http://127.0.0.1:910$n/metrics" | grep -qx 'hostprobe_redis_up 1' && return 0
      sleep 0.05
    done
    echo "fleet_bench: instance $n never reached Redis" >&2; exit 1
  fi
}

stop_instances() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}

cat >"$TMP/xff.lua" <<LUA
local n = 0
local auth = "$AUTH"
local addrs = $ADDRS
request = function()
  n = n + 1
  local a = (n * 7919 + math.random(0, addrs)) % addrs
  return wrk.format("GET", "/robots.txt", {["Authorization"] = auth,
    ["X-Forwarded-For"] = "10.1." .. math.floor(a / 256) .. "." .. (a % 256)})
end
LUA

# figure LABEL PORT: prints "LABEL: median req/s (min-max) | non-2xx N of M" and sets RPS.
figure() {
  local label="$1" port="$2" r rps=() non=0 total=0
  for r in $(seq 1 "$REPEATS"); do
    wrk -t"$THREADS" -c"$CONNS" -d"${DUR}s" -s "$TMP/xff.lua" "http://127.0.0.1:$port/robots.txt" >"$TMP/wrk.out" 2>&1
    rps+=("$(awk '/^Requests\/sec/ {print $2}' "$TMP/wrk.out")")
    total=$((total + $(awk '/requests in/ {print $1}' "$TMP/wrk.out")))
    non=$((non + $(awk '/Non-2xx/ {print $NF}' "$TMP/wrk.out" | grep . || echo 0)))
    sleep 1
  done
  RPS=$(printf '%s\n' "${rps[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '%s: %.0f req/s (runs: %s) | non-2xx %s of %s\n' "$label" "$RPS" "${rps[*]}" "$non" "$total"
}

redis-server --port 6399 --bind 127.0.0.1 --save '' --appendonly no --dir "$TMP" >"$TMP/redis.log" 2>&1 &
PIDS+=($!)
wait_port 6399
REDIS=redis://127.0.0.1:6399/0
echo "# hostprobe $HOSTPROBE_BIN; wrk -t$THREADS -c$CONNS -d${DUR}s over $ADDRS client addresses; nproc=$(nproc); REPEATS=$REPEATS"

start_instance 1
figure "1 instance, windows in memory" 9001
MEMORY=$RPS
stop_instances "${PIDS[-1]}"; unset 'PIDS[-1]'
redis-cli -p 6399 FLUSHALL >/dev/null
start_instance 1 "$REDIS"
figure "1 instance, windows in Redis" 9001
ONE_REDIS=$RPS
# Counts that fell back to memory would flatter the Redis figure: show that there were none.
echo "# $(curl -s http://127.0.0.1:9101/metrics | grep -E '^hostprobe_(rate_limit_fallbacks_total|redis_errors_total) ' | tr '\n' ' ')"
awk -v a="$ONE_REDIS" -v b="$MEMORY" 'BEGIN {printf "# ratio Redis/memory: %.2f (goal >= 0.7)\n", a / b}'

start_instance 2 "$REDIS"
start_instance 3 "$REDIS"
cat >"$TMP/haproxy.cfg" <<CFG
global
    maxconn 9000
defaults
    mode tcp
    timeout connect 2s
    timeout client 60s
    timeout server 60s
frontend f
    bind 127.0.0.1:8800
    default_backend b
backend b
    balance roundrobin
    server a1 127.0.0.1:9001
    server a2 127.0.0.1:9002
    server a3 127.0.0.1:9003
CFG
haproxy -db -f "$TMP/haproxy.cfg" >"$TMP/haproxy.log" 2>&1 &
PIDS+=($!)
wait_port 8800
redis-cli -p 6399 FLUSHALL >/dev/null
figure "3 instances behind HAProxy, windows in Redis" 8800
awk -v a="$RPS" -v b="$ONE_REDIS" 'BEGIN {printf "# ratio 3 behind HAProxy / 1 direct: %.2f (all on %d cores)\n", a / b, '"$(nproc)"'}'

fallbacks() {
  local n total=0
  for n in 1 2 3; do
    total=$((total + $(curl -s "http://127.0.0.1:910$n/metrics" | awk '/^hostprobe_rate_limit_fallbacks_total / {print $2}')))
  done
  echo "$total"
}
redis-cli -p 6399 FLUSHALL >/dev/null
sleep 2
FALLBACKS_BEFORE=$(fallbacks)
python3 - "$CLIENTS" "$BURST" "$AUTH" <<'PY'
import collections, concurrent.futures, socket, sys, time
clients, burst, auth = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def one(i):
    addr = f"10.9.{i // 250}.{i % 250 + 1}"
    with socket.create_connection(("127.0.0.1", 8800), timeout=30) as s:
        s.sendall(f"GET /robots.txt HTTP/1.1\r\nHost: b\r\nAuthorization: {auth}\r\nX-Forwarded-For: {addr}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return addr, int(data.split(b" ", 2)[1])
jobs = [i for i in range(clients) for _ in range(burst)]
start = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(64) as pool:
    results = list(pool.map(one, jobs))
took = time.monotonic() - start
admitted = collections.Counter(a for a, status in results if status == 200)
others = collections.Counter(status for _, status in results if status not in (200, 429))
counts = collections.Counter(admitted[f"10.9.{i // 250}.{i % 250 + 1}"] for i in range(clients))
print(f"# exactness: {clients} clients x {burst} requests through HAProxy in {took:.2f} s; "
      f"admitted per client -> number of clients: {dict(counts)}; other statuses: {dict(others)}")
print("exactly 10 admitted per client: " + ("yes" if set(counts) == {10} and not others else
      "NO" + (" (the burst outlasted a 10 s window)" if took >= 10 else "")))
PY
echo "# requests counted in memory during the burst (Redis late or away): $(($(fallbacks) - FALLBACKS_BEFORE))"
