#!/usr/bin/env bash
# GET of large values at one pipeline depth: skelda-core and Debian's redis-server taking turns on
# one core, redis-benchmark on the others. Prints, per round and server, the rate and the server's
# CPU time per request (utime+stime from /proc/PID/stat), then the medians.
#
# usage: bench/large_get.sh [BIN]   (default build/bin/skelda-core)
# Env: VALUE_BYTES (61440), PIPELINE (16), CLIENTS (48), KEYS (1000), REQUESTS (100000),
#      ROUNDS (5), SERVER_CORE (0), CLIENT_CORES (2-5).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/bin/skelda-core}"
size="${VALUE_BYTES:-61440}" pipeline="${PIPELINE:-16}" clients="${CLIENTS:-48}"
keys="${KEYS:-1000}" requests="${REQUESTS:-100000}" rounds="${ROUNDS:-5}"
core="${SERVER_CORE:-0}" client_cores="${CLIENT_CORES:-2-5}"
for tool in redis-server redis-benchmark redis-cli taskset python3; do
  command -v "$tool" >/dev/null || { echo "large_get.sh: $tool missing; skipped"; exit 0; }
done
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
skelda_port=$(free_port)
redis_port=$(free_port)
taskset -c "$core" "$bin" --bind 127.0.0.1 --port "$skelda_port" >"$work/skelda.log" 2>&1 &
skelda_pid=$!; pids+=($skelda_pid)
taskset -c "$core" redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!; pids+=($redis_pid)
for port in "$skelda_port" "$redis_port"; do
  for _ in $(seq 1 200); do redis-cli -p "$port" PING >/dev/null 2>&1 && break; sleep 0.05; done
  taskset -c "$client_cores" redis-benchmark -p "$port" -t set -d "$size" -r "$keys" -n $(( keys * 20 )) \
    -P 16 -c "$clients" -q >/dev/null 2>&1
done
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
: >"$work/rows"
for round in $(seq 1 "$rounds"); do
  order="skelda redis"; [ $(( round % 2 )) = 0 ] && order="redis skelda"
  for server in $order; do
    port=$skelda_port pid=$skelda_pid
    [ "$server" = redis ] && port=$redis_port pid=$redis_pid
    t0=$(ticks "$pid")
    rps=$(taskset -c "$client_cores" redis-benchmark -p "$port" -t get -d "$size" -r "$keys" -n "$requests" \
      -P "$pipeline" -c "$clients" --csv 2>/dev/null | tail -1 | cut -d, -f2 | tr -d '"')
    t1=$(ticks "$pid")
    echo "$server $rps $(( t1 - t0 ))" >>"$work/rows"
  done
done
python3 - "$work/rows" "$requests" "$(getconf CLK_TCK)" "$size" "$pipeline" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
n, tck = int(sys.argv[2]), int(sys.argv[3])
print("GET %s B at pipeline %s, %d requests per round" % (sys.argv[4], sys.argv[5], n))
med = {}
for server in ("skelda", "redis"):
    rates = [float(r[1]) for r in rows if r[0] == server]
    cpu = [int(r[2]) * 1e6 / tck / n for r in rows if r[0] == server]
    med[server] = (statistics.median(rates), statistics.median(cpu))
    print("%-7s rps %s  cpu us/request %s" % (server, " ".join("%.0f" % x for x in rates),
                                               " ".join("%.1f" % x for x in cpu)))
s, r = med["skelda"], med["redis"]
print("medians: skelda %.0f rps %.2f us, redis %.0f rps %.2f us; rate ratio %.2f, cpu ratio (redis/skelda) %.2f"
      % (s[0], s[1], r[0], r[1], s[0] / r[0], r[1] / s[1]))
PY
