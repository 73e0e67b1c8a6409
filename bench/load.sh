#!/usr/bin/env bash
# Load comparison: skelda-core against Debian's redis-server (persistence off), each pinned to its
# own core, measured by redis-benchmark in the same run. Prints requests/s, p50 and p99 per test
# and the skelda-core/redis-server throughput ratio.
#
# Env: SKELDA_BIN (default build-bench/bin/skelda-core, else build/bin/skelda-core),
#      LOAD_REQUESTS (default 200000), LOAD_CLIENTS (default 50).
set -euo pipefail
cd "$(dirname "$0")/.."

bin="${SKELDA_BIN:-}"
if [ -z "$bin" ]; then
  for candidate in build-bench/bin/skelda-core build/bin/skelda-core build-bench/bin/skelda-core-test-server; do
    if [ -x "$candidate" ]; then bin="$candidate"; break; fi
  done
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "load.sh: skelda-core is not built; skipping the load run"
  exit 0
fi
for tool in redis-server redis-benchmark taskset python3; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool missing; skipping the load run"; exit 0; }
done

requests="${LOAD_REQUESTS:-200000}"
clients="${LOAD_CLIENTS:-50}"
tests="get,set,incr,mset,ping_mbulk"
ncpu=$(nproc)
# Servers on cores 0 and 1, the benchmark client on the others when there are any.
skelda_core=0
redis_core=$(( ncpu > 1 ? 1 : 0 ))
client_cores=$(( ncpu > 2 ? 2 : 0 ))-$(( ncpu - 1 ))

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 200); do
    if redis-cli -p "$1" PING >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

skelda_port=$(free_port)
redis_port=$(free_port)
taskset -c "$skelda_core" "$bin" --bind 127.0.0.1 --port "$skelda_port" >"$work/skelda.log" 2>&1 &
pids+=($!)
taskset -c "$redis_core" redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
wait_port "$skelda_port" || { echo "load.sh: skelda-core did not start"; cat "$work/skelda.log"; exit 1; }
wait_port "$redis_port" || { echo "load.sh: redis-server did not start"; cat "$work/redis.log"; exit 1; }

run() {  # name port pipeline
  taskset -c "$client_cores" redis-benchmark -h 127.0.0.1 -p "$2" -c "$clients" -n "$requests" -P "$3" \
    -t "$tests" --csv 2>/dev/null | sed "s/^/$1,$3,/" >>"$work/results.csv"
}
for pipeline in 1 16; do
  run skelda "$skelda_port" "$pipeline"
  run redis "$redis_port" "$pipeline"
done

python3 - "$work/results.csv" "$requests" "$clients" <<'PY'
import csv, sys
rows = {}
for r in csv.reader(open(sys.argv[1])):
    if len(r) < 9 or r[2] == "test":
        continue
    server, pipeline, test = r[0], int(r[1]), r[2]
    rows[(test, pipeline, server)] = (float(r[3]), float(r[6]), float(r[8]))
print("load: %s requests per test, %s clients; servers pinned to one core each" % (sys.argv[2], sys.argv[3]))
head = "%-28s %3s %12s %8s %8s %12s %8s %8s %7s" % ("test", "P", "skelda rps", "p50 ms", "p99 ms",
                                                      "redis rps", "p50 ms", "p99 ms", "ratio")
print(head)
print("-" * len(head))
for (test, pipeline) in sorted({(t, p) for (t, p, _) in rows}, key=lambda k: (k[1], k[0])):
    s = rows.get((test, pipeline, "skelda"))
    r = rows.get((test, pipeline, "redis"))
    if not s or not r:
        continue
    print("%-28s %3d %12.0f %8.3f %8.3f %12.0f %8.3f %8.3f %7.2f" % (test[:28], pipeline, s[0], s[1], s[2],
                                                                     r[0], r[1], r[2], s[0] / r[0] if r[0] else 0))
PY
