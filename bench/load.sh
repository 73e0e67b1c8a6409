#!/usr/bin/env bash
# Load comparison: skelda-core against Debian's redis-server (persistence off), each pinned to its
# own core (in the write path they take turns on one), measured by redis-benchmark in the same run.
# Prints requests/s, p50 and p99 per test and the skelda-core/redis-server throughput ratio; then
# loads one sorted set of LOAD_MEMBERS members into each server and prints used_memory per member
# (and, when skelda-core answers the packed int64/float32 commands, the same for a packed sorted set).
#
# Env: SKELDA_BIN (default build-bench/bin/skelda-core, else build/bin/skelda-core),
#      LOAD_REQUESTS (default 200000), LOAD_CLIENTS (default 50), LOAD_MEMBERS (default 1000000),
#      SKELDA_BENCH_QUICK=1 (20000 requests, 100000 members), LOAD_SCRIPTS_ONLY=1 (only the script
#      section), LOAD_WRITE_KEYS (default 1000), LOAD_WRITE_ROUNDS and LOAD_P1_ROUNDS (write-path
#      rounds at pipeline 16, default 7, and at pipeline 1, default 15), LOAD_GROWTH_ONLY=1 (only the
#      growth run), GROWTH_ELEMENTS (elements the growth run grows one key to, default 10000000;
#      100000 with SKELDA_BENCH_QUICK=1).
# Every step is bounded by a count and by a timeout; both servers listen on 127.0.0.1 only and are
# stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

bin="${SKELDA_BIN:-}"
if [ -z "$bin" ]; then
  for candidate in build-bench/bin/skelda-core build/bin/skelda-core; do
    if [ -x "$candidate" ]; then bin="$candidate"; break; fi
  done
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "load.sh: skelda-core is not built; skipping the load run"
  exit 0
fi
for tool in redis-server redis-benchmark redis-cli taskset timeout python3; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool missing; skipping the load run"; exit 0; }
done

if [ "${SKELDA_BENCH_QUICK:-0}" = 1 ]; then
  requests="${LOAD_REQUESTS:-20000}"
  members="${LOAD_MEMBERS:-100000}"
else
  requests="${LOAD_REQUESTS:-200000}"
  members="${LOAD_MEMBERS:-1000000}"
fi
clients="${LOAD_CLIENTS:-50}"
tests="get,set,incr,mset,ping_mbulk"
# ZADD adds element:<random> to one key; ZPOPMIN then drains that key (and keeps popping once empty).
ztests="zadd,zpopmin"
zrange=100000
step_timeout=300  # seconds for any one redis-benchmark or loading step
ncpu=$(nproc)
# Servers on cores 0 and 1, the clients on the others when there are any.
skelda_core=0
redis_core=$(( ncpu > 1 ? 1 : 0 ))
client_cores=$(( ncpu > 2 ? 2 : 0 ))-$(( ncpu - 1 ))
# Pipelined small requests are more than one benchmark process can make for either server: the
# write path's pipeline-16 runs use a process per client core (up to 4) so that the client does not
# set the rate it measures.
client_procs=$(( ncpu > 6 ? 4 : ncpu > 3 ? ncpu - 2 : 1 ))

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
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

skelda_port=$(free_port)
redis_port=$(free_port)
taskset -c "$skelda_core" "$bin" --bind 127.0.0.1 --port "$skelda_port" >"$work/skelda.log" 2>&1 &
pids+=($!)
taskset -c "$redis_core" redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
wait_port "$skelda_port" || { echo "load.sh: skelda-core did not start"; cat "$work/skelda.log"; exit 1; }
wait_port "$redis_port" || { echo "load.sh: redis-server did not start"; cat "$work/redis.log"; exit 1; }

cli() {  # port args...
  local port="$1"; shift
  timeout 30 redis-cli -h 127.0.0.1 -p "$port" "$@"
}

run() {  # name port pipeline tests [extra redis-benchmark args]
  local name="$1" port="$2" pipeline="$3" list="$4"; shift 4
  if ! taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$port" \
      -c "$clients" -n "$requests" -P "$pipeline" -t "$list" "$@" --csv 2>/dev/null \
      | sed "s/^/$name,$pipeline,/" >>"$work/results.csv"; then
    echo "load.sh: redis-benchmark $list against $name (P=$pipeline) failed or timed out"
  fi
}
# Scripts: EVAL of a one-GET script and EVALSHA of a 10-command script (5 SETs and 5 GETs) in both
# servers, at pipeline 1 and 16; the same scripts by LUAU.EVAL and LUAU.EVALSHA, and by WREN.EVAL
# and WREN.EVALSHA, and by QUICKJS.EVAL and QUICKJS.EVALSHA, when skelda-core answers them. Requests/s and p50 ms.
script_load() {
  local get_body="return redis.call('GET', KEYS[1])"
  local ten_body="local r for i = 1, 5 do redis.call('SET', KEYS[1], ARGV[1]) r = redis.call('GET', KEYS[1]) end return r"
  local wren_get_body='return Redis.call(["GET", KEYS[0]])'
  local wren_ten_body='var r = null
for (i in 1..5) {
  Redis.call(["SET", KEYS[0], ARGV[0]])
  r = Redis.call(["GET", KEYS[0]])
}
return r'
  local js_get_body="return redis.call('GET', KEYS[0])"
  local js_ten_body="var r; for (var i = 0; i < 5; i++) { redis.call('SET', KEYS[0], ARGV[0]); r = redis.call('GET', KEYS[0]); } return r"
  local server port pipeline sha label prefix luau wren quickjs
  echo
  echo "scripts: $requests requests per test, $clients clients (requests/s; p50 ms)"
  printf '%-44s %3s %12s %8s\n' "server / script" "P" "rps" "p50 ms"
  luau=$(cli "$skelda_port" LUAU.EVAL "return 1" 0 2>&1 || true)
  wren=$(cli "$skelda_port" WREN.EVAL "return 1" 0 2>&1 || true)
  quickjs=$(cli "$skelda_port" QUICKJS.EVAL "return 1" 0 2>&1 || true)
  bench_script() {  # label port pipeline args...
    local label="$1" port="$2" pipeline="$3"; shift 3
    taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$port" \
      -c "$clients" -n "$requests" -P "$pipeline" --csv "$@" 2>/dev/null \
      | python3 -c 'import re, sys
# The test name echoes the script, quotes and commas included: read the seven figures from the end.
for line in sys.stdin:
    f = re.findall(r"\"([0-9.]+)\"", line)
    if not line.startswith("\"test\"") and len(f) >= 7:
        rps, p50 = float(f[-7]), float(f[-4])
        print("%-44s %3s %12.0f %8.3f" % (sys.argv[1][:44], sys.argv[2], rps, p50))' \
      "$label" "$pipeline" || echo "load.sh: script benchmark $label (P=$pipeline) failed or timed out"
  }
  for pipeline in 1 16; do
    for server in skelda redis; do
      port=$skelda_port; [ "$server" = redis ] && port=$redis_port
      cli "$port" SET k value-16-bytes.. >/dev/null
      bench_script "$server EVAL get" "$port" "$pipeline" EVAL "$get_body" 1 k
      sha=$(cli "$port" SCRIPT LOAD "$ten_body")
      bench_script "$server EVALSHA 10 commands" "$port" "$pipeline" EVALSHA "$sha" 1 k10 value-16-bytes..
    done
    if [ "$luau" = 1 ]; then
      bench_script "skelda LUAU.EVAL get" "$skelda_port" "$pipeline" LUAU.EVAL "$get_body" 1 k
      sha=$(cli "$skelda_port" LUAU.SCRIPT LOAD "$ten_body")
      bench_script "skelda LUAU.EVALSHA 10 commands" "$skelda_port" "$pipeline" LUAU.EVALSHA "$sha" 1 k10 value-16-bytes..
    fi
    if [ "$wren" = 1 ]; then
      bench_script "skelda WREN.EVAL get" "$skelda_port" "$pipeline" WREN.EVAL "$wren_get_body" 1 k
      sha=$(cli "$skelda_port" WREN.SCRIPT LOAD "$wren_ten_body")
      bench_script "skelda WREN.EVALSHA 10 commands" "$skelda_port" "$pipeline" WREN.EVALSHA "$sha" 1 k10 value-16-bytes..
    fi
    if [ "$quickjs" = 1 ]; then
      bench_script "skelda QUICKJS.EVAL get" "$skelda_port" "$pipeline" QUICKJS.EVAL "$js_get_body" 1 k
      sha=$(cli "$skelda_port" QUICKJS.SCRIPT LOAD "$js_ten_body")
      bench_script "skelda QUICKJS.EVALSHA 10 commands" "$skelda_port" "$pipeline" QUICKJS.EVALSHA "$sha" 1 k10 value-16-bytes..
    fi
  done
  [ "$luau" = 1 ] || echo "load.sh: skelda-core does not answer LUAU.EVAL ($luau); Luau skipped"
  [ "$wren" = 1 ] || echo "load.sh: skelda-core does not answer WREN.EVAL ($wren); Wren skipped"
  [ "$quickjs" = 1 ] || echo "load.sh: skelda-core does not answer QUICKJS.EVAL ($quickjs); QuickJS skipped"
}
# Growth run: one key grown to $growth_elements elements by batches of 1,000 pipelined ZADD, HSET,
# SADD, RPUSH and LPUSH, and drained by SPOP, ZPOPMIN and LPOP, while a second client sends PING
# every millisecond (bench/growth_run.py). Worst batch, PING p99 and maximum, and the server's CPU
# per operation near 1e5, 1e6 and 1e7 elements, for each server in turn on the same core.
if [ "${SKELDA_BENCH_QUICK:-0}" = 1 ]; then growth_elements="${GROWTH_ELEMENTS:-100000}"
else growth_elements="${GROWTH_ELEMENTS:-10000000}"; fi
growth_load() {
  local server port pid
  for server in skelda redis; do
    if [ "$server" = skelda ]; then port=$skelda_port; pid=${pids[0]}; else port=$redis_port; pid=${pids[1]}; fi
    taskset -p -c "$skelda_core" "$pid" >/dev/null
    # Bounded by the element count; an hour is far above what either server takes at 1e7.
    timeout 3600 taskset -c "$client_cores" python3 bench/growth_run.py "$server" "$port" "$pid" \
      "$growth_elements" 1000 | grep -v '^growth ' || echo "load.sh: growth run against $server failed"
  done
  taskset -p -c "$redis_core" "${pids[1]}" >/dev/null
}
if [ "${LOAD_GROWTH_ONLY:-0}" = 1 ]; then
  growth_load
  exit 0
fi

if [ "${LOAD_SCRIPTS_ONLY:-0}" = 1 ]; then
  script_load
  exit 0
fi

for pipeline in 1 16; do
  for server in skelda redis; do
    port=$skelda_port; [ "$server" = redis ] && port=$redis_port
    run "$server" "$port" "$pipeline" "$tests"
    run "$server" "$port" "$pipeline" "$ztests" -r "$zrange"
  done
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

# Write path: SET and GET of 16 B, 1 KiB and 60 KiB values over $write_keys keys, and MSET of 10
# keys with 1 KiB values, at pipeline 1 and 16 (there from $client_procs benchmark processes); the
# two servers alternate run by run. Around every
# pipeline-1 run the server's CPU time (utime+stime from /proc/PID/stat) is taken, and printed as
# CPU seconds per million requests.
write_keys="${LOAD_WRITE_KEYS:-1000}"
skelda_pid=${pids[0]}
redis_pid=${pids[1]}
cpu_ticks() {  # pid: utime+stime in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}
: >"$work/write.csv"
: >"$work/cpu.csv"
# redis-benchmark's --threads reports its rate in steps of a quarter second, so the clients are
# shared among single-threaded processes run together instead (one, or several). Prints one CSV
# row: the requests of all over the longest one's time, and the largest p50 and p99.
benchmark_together() {  # procs port clients requests args...
  local procs=$1 port=$2 clients=$3 requests=$4 i
  local -a waiting=()
  shift 4
  for i in $(seq 1 "$procs"); do
    taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$port" \
      -c $(( clients / procs )) -n $(( requests / procs )) "$@" --csv >"$work/together.$i" 2>/dev/null &
    waiting+=($!)
  done
  wait "${waiting[@]}" || true
  python3 - "$work"/together.* <<'PY'
import csv, sys
rows = [r for f in sys.argv[1:] for r in csv.reader(open(f)) if len(r) >= 8 and r[0] != "test"]
if rows:
    longest = max(1.0 / float(r[1]) for r in rows)
    print('"%s","%.2f","0","0","%.3f","0","%.3f","0"' % (rows[0][0], len(rows) / longest,
                                                        max(float(r[4]) for r in rows),
                                                        max(float(r[6]) for r in rows)))
PY
  rm -f "$work"/together.*
}
# At pipeline 16 a case of values up to 1 KiB runs ten times the requests: $requests of them last
# about a tenth of a second there, and the slowest of the processes decides the rate.
write_bench() {  # port pipeline size args...: one process at pipeline 1, $client_procs at 16
  local port=$1 pipeline=$2 size=$3 procs=1 count=$requests
  shift 3
  if [ "$pipeline" = 16 ]; then
    procs=$client_procs
    [ "$size" -le 1024 ] && count=$(( requests * 10 ))
  fi
  benchmark_together "$procs" "$port" "$clients" "$count" -P "$pipeline" -d "$size" "$@"
}
# The write path's servers take turns on one core: a virtual core here runs at one of two speeds
# for tens of seconds at a time (a pipeline-1 SET of 16 B at about 78,000 or 105,000 requests a
# second, whichever server it is), so a server that had a core of its own could win or lose a case by
# a quarter on its core's luck. Only one of them is measured at a time; redis-server goes back to
# its own core after the section.
taskset -a -p -c "$skelda_core" "$redis_pid" >/dev/null
# Each case runs $write_rounds times ($p1_rounds at pipeline 1), the servers' order swapped every
# round; the table gives each server's median rate and p99 and its CPU time over all rounds. One short
# run moves by 10-20 % on a shared machine, and more at pipeline 1, where the one benchmark process is
# the limit and its own speed moves from run to run by a quarter (single rounds 0.67-1.26 of the
# other server's): a median of seven such rounds still moved by a tenth between runs.
write_rounds="${LOAD_WRITE_ROUNDS:-7}"
p1_rounds="${LOAD_P1_ROUNDS:-15}"
rounds_at() {  # pipeline
  if [ "$1" = 1 ]; then echo "$p1_rounds"; else echo "$write_rounds"; fi
}
round_order() {  # round: the two servers, their order swapped on even rounds
  if [ $(( $1 % 2 )) = 1 ]; then echo skelda redis; else echo redis skelda; fi
}
for pipeline in 1 16; do
  for size in 16 1024 61440; do
    for test in set get; do
      for round in $(seq 1 "$(rounds_at "$pipeline")"); do
        for server in $(round_order "$round"); do
          port=$skelda_port pid=$skelda_pid
          [ "$server" = redis ] && port=$redis_port pid=$redis_pid
          t0=$(cpu_ticks "$pid")
          if ! write_bench "$port" "$pipeline" "$size" -t "$test" -r "$write_keys" \
              | sed "s/^/$server,$pipeline,$size,/" >>"$work/write.csv"; then
            echo "load.sh: $test -d $size against $server (P=$pipeline) failed or timed out"
          fi
          t1=$(cpu_ticks "$pid")
          echo "$server,$pipeline,$size,$test,$(( t1 - t0 ))" >>"$work/cpu.csv"
        done
      done
    done
  done
  for round in $(seq 1 "$(rounds_at "$pipeline")"); do
    for server in $(round_order "$round"); do
      port=$skelda_port; [ "$server" = redis ] && port=$redis_port
      write_bench "$port" "$pipeline" 1024 -t mset -r "$write_keys" \
        | sed "s/^/$server,$pipeline,1024,/" >>"$work/write.csv" || echo "load.sh: mset against $server failed"
    done
  done
done
taskset -a -p -c "$redis_core" "$redis_pid" >/dev/null
python3 - "$work/write.csv" "$work/cpu.csv" "$requests" "$(getconf CLK_TCK)" "$write_rounds" "$p1_rounds" <<'PY'
import csv, statistics, sys
runs, cpu = {}, {}
for r in csv.reader(open(sys.argv[1])):
    if len(r) < 10 or r[3] == "test":
        continue
    test = r[3].split()[0]
    runs.setdefault((test, int(r[2]), int(r[1]), r[0]), []).append((float(r[4]), float(r[9])))
rows = {k: (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)) for k, v in runs.items()}
for r in csv.reader(open(sys.argv[2])):
    key = (r[3].upper(), int(r[2]), int(r[1]), r[0])
    cpu[key] = cpu.get(key, 0) + int(r[4])
requests, tck, rounds, p1_rounds = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
print()
print("write path: %d requests per test (ten times that at P=16 up to 1 KiB), medians of %d rounds"
      " at P=1 and %d at P=16; CPU s per million requests at P=1" % (requests, p1_rounds, rounds))
requests *= p1_rounds  # CPU time, printed at P=1, is summed over the rounds
head = "%-6s %6s %3s %12s %8s %12s %8s %7s %9s %9s" % ("test", "bytes", "P", "skelda rps", "p99 ms",
                                                     "redis rps", "p99 ms", "ratio", "skelda s", "redis s")
print(head)
print("-" * len(head))
for key in sorted({k[:3] for k in rows}, key=lambda k: (k[2], k[0], k[1])):
    s, r = rows.get(key + ("skelda",)), rows.get(key + ("redis",))
    if not s or not r:
        continue
    cs, cr = cpu.get(key + ("skelda",)), cpu.get(key + ("redis",))
    per = lambda t: "%9.2f" % (t / tck / requests * 1e6) if t is not None and key[2] == 1 else "%9s" % "-"
    print("%-6s %6d %3d %12.0f %8.3f %12.0f %8.3f %7.2f %s %s" % (key[0], key[1], key[2], s[0], s[1], r[0],
                                                                   r[1], s[0] / r[0] if r[0] else 0,
                                                                   per(cs), per(cr)))
PY

# Mappings: mmap/munmap calls of each server during 10,000 SETs of 1 KiB values at pipeline 16 (one
# client) after a warm-up of the same, counted with strace -c when it can attach; beside it the
# same count for 16 SETs, which is what opening and closing the benchmark's connections costs.
strace_sets() {  # label pid port count
  local tracer
  timeout "$step_timeout" strace -c -f -e trace=mmap,munmap,mlock -p "$2" -o "$work/strace.$1.$4" \
    >/dev/null 2>&1 &
  tracer=$!
  sleep 1
  taskset -c "$client_cores" redis-benchmark -h 127.0.0.1 -p "$3" -c 1 -n "$4" -P 16 -t set \
    -d 1024 >/dev/null 2>&1 || true
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
}
count_mappings() {  # label pid port
  taskset -c "$client_cores" redis-benchmark -h 127.0.0.1 -p "$3" -c 1 -n 20000 -P 16 -t set \
    -d 1024 >/dev/null 2>&1 || true
  strace_sets "$1" "$2" "$3" 10000
  strace_sets "$1" "$2" "$3" 16
  python3 - "$1" "$work/strace.$1.10000" "$work/strace.$1.16" <<'PY'
import sys
def calls(path):
    found = {"mmap": 0, "munmap": 0, "mlock": 0}
    for line in open(path):
        f = line.split()
        if f and f[-1] in found:
            found[f[-1]] = int(f[3])
    return found
try:
    run, setup = calls(sys.argv[2]), calls(sys.argv[3])
except (OSError, ValueError):
    print("%-12s strace could not attach" % sys.argv[1]); sys.exit(0)
print("%-12s 10,000 SETs of 1 KiB: mmap %d munmap %d mlock %d; 16 SETs (connection set-up): mmap %d munmap %d"
      % (sys.argv[1], run["mmap"], run["munmap"], run["mlock"], setup["mmap"], setup["munmap"]))
PY
}
if command -v strace >/dev/null; then
  echo
  count_mappings skelda-core "$skelda_pid" "$skelda_port"
  count_mappings redis-server "$redis_pid" "$redis_port"
fi

# Memory: one key of $members members, 8-digit integer members in a shuffled order, double scores,
# sent pipelined as ZADDs of 1000 members each; every reply is read and checked.
gen() {  # command file
  python3 - "$1" "$members" "$2" <<'PY'
import random, sys
command, count, path = sys.argv[1].encode(), int(sys.argv[2]), sys.argv[3]
rng = random.Random(20261215)
ids = list(range(10000000, 10000000 + count))
rng.shuffle(ids)
def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)
with open(path, "wb") as out:
    for start in range(0, count, 1000):
        batch = ids[start:start + 1000]
        parts = [b"*%d\r\n" % (2 + 2 * len(batch)), bulk(command), bulk(b"zmem")]
        for member in batch:
            parts.append(bulk(repr(rng.uniform(0.0, 1e6)).encode()))
            parts.append(bulk(str(member).encode()))
        out.write(b"".join(parts))
PY
}

# Sends a file of requests on one connection while reading the replies (one line each); prints the
# number of error replies and the first of them; fails when the replies do not all come back.
pipe_file() {  # port file requests
  timeout "$step_timeout" python3 - "$@" <<'PY'
import socket, sys, threading
port, path, expected = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
sock = socket.create_connection(("127.0.0.1", port), timeout=60)
def send():
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            sock.sendall(chunk)
threading.Thread(target=send, daemon=True).start()
reader = sock.makefile("rb")
errors, first = 0, ""
for _ in range(expected):
    line = reader.readline()
    if not line:
        sys.exit("connection closed early")
    if line.startswith(b"-"):
        errors += 1
        first = first or line.decode(errors="replace").strip()
print(errors, first)
PY
}

used_memory() {  # port field
  cli "$1" INFO memory | tr -d '\r' | sed -n "s/^$2://p" | head -1
}

load_members() {  # label port command-file card-command
  local label="$1" port="$2" file="$3" card="$4" before before_rss after after_rss got out
  cli "$port" DEL zmem >/dev/null
  before=$(used_memory "$port" used_memory)
  before_rss=$(used_memory "$port" used_memory_rss)
  if ! out=$(pipe_file "$port" "$file" $(( (members + 999) / 1000 )) 2>&1); then
    echo "load.sh: loading $label failed or timed out: $out"
    cli "$port" DEL zmem >/dev/null || true
    return 0
  fi
  [ "${out%% *}" = 0 ] || echo "load.sh: $label: error replies while loading: $out"
  got=$(cli "$port" "$card" zmem)
  after=$(used_memory "$port" used_memory)
  after_rss=$(used_memory "$port" used_memory_rss)
  if [ "$got" != "$members" ]; then
    echo "load.sh: $label: $card answers $got after loading $members members"
    cli "$port" DEL zmem >/dev/null || true
    return 0
  fi
  python3 -c 'import sys
label, n, b, a, br, ar = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:])
print("%-34s %10d %14d %12.1f %12.1f" % (label, n, a - b, (a - b) / max(n, 1), (ar - br) / max(n, 1)))' \
    "$label" "$got" "$before" "$after" "$before_rss" "$after_rss"
  cli "$port" DEL zmem >/dev/null
}

gen ZADD "$work/zadd.resp"
echo
echo "memory: one sorted set of $members members (8-digit integer members, double scores)"
printf '%-34s %10s %14s %12s %12s\n' "server / encoding" "members" "used_memory +" "B/member" "RSS B/member"
load_members "redis-server zset" "$redis_port" "$work/zadd.resp" ZCARD
load_members "skelda-core zset" "$skelda_port" "$work/zadd.resp" ZCARD
packed=SKELDA.PACKED_INT64_FLOAT32
probe=$(cli "$skelda_port" "$packed.ZADD" zprobe 1.5 12345678 2>&1 || true)
cli "$skelda_port" DEL zprobe >/dev/null
if [ "$probe" = 1 ]; then
  gen "$packed.ZADD" "$work/packed.resp"
  load_members "skelda-core packed int64/float32" "$skelda_port" "$work/packed.resp" "$packed.ZCARD"
else
  echo "load.sh: skelda-core does not answer $packed.ZADD ($probe); packed sorted sets skipped"
fi

# Arrays (skelda-core only; redis-server has no such type): ARSET and ARGET of random indexes
# below 1,000,000 in one classic array, then the array's footprint per element.
array_load() {
  local pipeline cmd
  echo
  echo "arrays: skelda-core only, $requests requests, $clients clients, indexes below 1000000"
  printf '%-34s %3s %12s %8s %8s\n' "command" "P" "rps" "p50 ms" "p99 ms"
  cli "$skelda_port" DEL arr >/dev/null
  for pipeline in 1 16; do
    for cmd in "ARSET arr __rand_int__ value-16-bytes.." "ARGET arr __rand_int__"; do
      # shellcheck disable=SC2086  # the command is split into its arguments on purpose
      if ! taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$skelda_port" \
          -c "$clients" -n "$requests" -P "$pipeline" -r 1000000 --csv $cmd 2>/dev/null \
          | python3 -c 'import csv, sys
for r in csv.reader(sys.stdin):
    if len(r) >= 8 and r[0] != "test":
        print("%-34s %3s %12.0f %8.3f %8.3f" % (sys.argv[1][:34], sys.argv[2], float(r[1]), float(r[4]), float(r[6])))' \
          "${cmd%% __*}" "$pipeline"; then
        echo "load.sh: redis-benchmark $cmd (P=$pipeline) failed or timed out"
      fi
    done
  done
  local n
  n=$(cli "$skelda_port" ARCOUNT arr)
  cli "$skelda_port" SKELDA.MEMORY arr | paste - - | awk -v n="$n" \
    '$1 == "total_allocated_bytes" { printf "array of %d elements: %d bytes, %.1f B/element\n", n, $2, $2 / (n ? n : 1) }'
  cli "$skelda_port" DEL arr >/dev/null
}
array_load
# Sets: SADD, SPOP and SISMEMBER throughput in both servers, then one set of $members members
# (8-digit integers, and 16-byte strings) loaded by pipelined SADDs of 1000 members and measured
# through INFO memory.
set_load() {
  local server port pipeline
  echo
  echo "sets: $requests requests per test, $clients clients (requests/s; p50 ms)"
  for pipeline in 1 16; do
    for server in skelda redis; do
      port=$skelda_port; [ "$server" = redis ] && port=$redis_port
      cli "$port" DEL myset >/dev/null
      taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$port" \
        -c "$clients" -n "$requests" -P "$pipeline" -r "$zrange" -t sadd,spop --csv 2>/dev/null \
        | sed -n "s/^\"\\([A-Z]*\\)\",\"\\([0-9.]*\\)\",\"[0-9.]*\",\"[0-9.]*\",\"\\([0-9.]*\\)\".*/$server P=$pipeline \\1 \\2 \\3/p" || true
      cli "$port" SADD myset $(seq -f 'element:%012g' 0 999) >/dev/null
      taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$port" \
        -c "$clients" -n "$requests" -P "$pipeline" -r 1000 --csv SISMEMBER myset element:__rand_int__ 2>/dev/null \
        | sed -n "s/^\"[^\"]*\",\"\\([0-9.]*\\)\",\"[0-9.]*\",\"[0-9.]*\",\"\\([0-9.]*\\)\".*/$server P=$pipeline SISMEMBER \\1 \\2/p" || true
      cli "$port" DEL myset >/dev/null
    done
  done
  for kind in integers strings; do
    python3 - "$members" "$work/sadd-$kind.resp" "$kind" <<'PY'
import random, sys
count, path, kind = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ids = list(range(10000000, 10000000 + count))
random.Random(20261215).shuffle(ids)
def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)
with open(path, "wb") as out:
    for start in range(0, count, 1000):
        batch = ids[start:start + 1000]
        parts = [b"*%d\r\n" % (2 + len(batch)), bulk(b"SADD"), bulk(b"zmem")]
        for member in batch:
            parts.append(bulk((b"member:%09d" % member) if kind == "strings" else str(member).encode()))
        out.write(b"".join(parts))
PY
    echo
    echo "memory: one set of $members members ($kind)"
    printf '%-34s %10s %14s %12s %12s\n' "server" "members" "used_memory +" "B/member" "RSS B/member"
    load_members "redis-server set ($kind)" "$redis_port" "$work/sadd-$kind.resp" SCARD
    load_members "skelda-core set ($kind)" "$skelda_port" "$work/sadd-$kind.resp" SCARD
  done
}
set_load

# Hashes: HSET, HGET and HINCRBY over 100,000 small hashes at pipeline 1 and 16, then the growth of
# used_memory per field for one hash of $members fields and for $((members / 10)) hashes of 10
# fields (each shape under its own key names, measured as a difference).
hash_load() {
  local csv="$work/hash_results.csv" server port pipeline
  : >"$csv"
  for pipeline in 1 16; do
    for server in skelda redis; do
      port=$skelda_port; [ "$server" = redis ] && port=$redis_port
      for cmd in "HSET hb:__rand_int__ f__rand_int__ v" "HGET hb:__rand_int__ f1" \
                 "HINCRBY hb:__rand_int__ n 1"; do
        if ! taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$port" \
            -c "$clients" -n "$requests" -P "$pipeline" -r 100000 --csv $cmd 2>/dev/null \
            | sed "s/^/$server,$pipeline,/" >>"$csv"; then
          echo "load.sh: redis-benchmark $cmd against $server (P=$pipeline) failed or timed out"
        fi
      done
    done
  done
  python3 - "$csv" <<'PY'
import csv, sys
rows = {}
for r in csv.reader(open(sys.argv[1])):
    if len(r) < 9 or r[2] == "test":
        continue
    rows[(r[2].split()[0], int(r[1]), r[0])] = (float(r[3]), float(r[6]), float(r[8]))
print()
print("hash commands over 100000 small hashes")
head = "%-12s %3s %12s %8s %8s %12s %8s %8s %7s" % ("test", "P", "skelda rps", "p50 ms", "p99 ms",
                                                     "redis rps", "p50 ms", "p99 ms", "ratio")
print(head)
print("-" * len(head))
for (test, p) in sorted({(t, p) for (t, p, _) in rows}, key=lambda k: (k[1], k[0])):
    s, r = rows.get((test, p, "skelda")), rows.get((test, p, "redis"))
    if s and r:
        print("%-12s %3d %12.0f %8.3f %8.3f %12.0f %8.3f %8.3f %7.2f" % (test, p, s[0], s[1], s[2], r[0], r[1], r[2],
                                                                        s[0] / r[0] if r[0] else 0))
PY
  python3 - "$members" "$work/hash_one.resp" "$work/hash_many.resp" <<'PY'
import sys
n, one, many = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)
with open(one, "wb") as out:
    for start in range(0, n, 1000):
        batch = range(start, min(n, start + 1000))
        parts = [b"*%d\r\n" % (2 + 2 * len(batch)), bulk(b"HSET"), bulk(b"hmem")]
        for i in batch:
            parts += [bulk(b"field:%d" % i), bulk(b"value-%d" % i)]
        out.write(b"".join(parts))
with open(many, "wb") as out:
    for k in range(n // 10):
        parts = [b"*22\r\n", bulk(b"HSET"), bulk(b"user:%d" % k)]
        for f in range(10):
            parts += [bulk(b"f%d" % f), bulk(b"value-%d" % f)]
        out.write(b"".join(parts))
PY
  echo
  echo "memory: hash fields ($members fields in one hash; $((members / 10)) hashes of 10 fields)"
  printf '%-34s %10s %14s %12s\n' "server / shape" "fields" "used_memory +" "B/field"
  local label file requests_sent before after out
  for server in redis skelda; do
    port=$skelda_port; [ "$server" = redis ] && port=$redis_port
    for shape in one many; do
      file="$work/hash_$shape.resp"
      requests_sent=$(( (members + 999) / 1000 )); [ "$shape" = many ] && requests_sent=$(( members / 10 ))
      before=$(used_memory "$port" used_memory)
      if ! out=$(pipe_file "$port" "$file" "$requests_sent" 2>&1); then
        echo "load.sh: loading hashes ($shape) into $server failed: $out"
        continue
      fi
      [ "${out%% *}" = 0 ] || echo "load.sh: $server: error replies while loading hashes: $out"
      after=$(used_memory "$port" used_memory)
      python3 -c 'import sys
label, n, b, a = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print("%-34s %10d %14d %12.1f" % (label, n, a - b, (a - b) / max(n, 1)))' "$server-$shape" "$members" "$before" "$after"
      cli "$port" INFO memory | tr -d '\r' | grep -E '^(used_memory|hash_heap_allocated_bytes):' | sed 's/^/  /'
    done
  done
}
hash_load
# Lists: LPUSH, LPOP and LRANGE_100 (redis-benchmark fills its list first) at pipeline 1 and 16,
# then one list of $members 16-byte elements sent as RPUSHes of 1000, with used_memory per element.
list_load() {
  local csv="$work/list_results.csv"
  : >"$csv"
  for pipeline in 1 16; do
    for server in skelda redis; do
      port=$skelda_port; [ "$server" = redis ] && port=$redis_port
      cli "$port" DEL mylist >/dev/null
      if ! taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$port" \
          -c "$clients" -n "$requests" -P "$pipeline" -t lpush,lpop,lrange_100 --csv 2>/dev/null \
          | sed "s/^/$server,$pipeline,/" >>"$csv"; then
        echo "load.sh: list tests against $server (P=$pipeline) failed or timed out"
      fi
    done
  done
  echo
  python3 - "$csv" <<'PY'
import csv, sys
rows = {}
for r in csv.reader(open(sys.argv[1])):
    if len(r) < 9 or r[2] == "test":
        continue
    rows[(r[2], int(r[1]), r[0])] = (float(r[3]), float(r[6]), float(r[8]))
head = "%-40s %3s %12s %8s %12s %8s %7s" % ("list test", "P", "skelda rps", "p99 ms", "redis rps", "p99 ms", "ratio")
print(head)
print("-" * len(head))
for (test, pipeline) in sorted({(t, p) for (t, p, _) in rows}, key=lambda k: (k[1], k[0])):
    s, r = rows.get((test, pipeline, "skelda")), rows.get((test, pipeline, "redis"))
    if s and r:
        print("%-40s %3d %12.0f %8.3f %12.0f %8.3f %7.2f" % (test[:40], pipeline, s[0], s[2], r[0], r[2],
                                                           s[0] / r[0] if r[0] else 0))
PY
  python3 - "$members" "$work/rpush.resp" <<'PY'
import sys
count, path = int(sys.argv[1]), sys.argv[2]
def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)
with open(path, "wb") as out:
    for start in range(0, count, 1000):
        batch = range(start, min(start + 1000, count))
        parts = [b"*%d\r\n" % (2 + len(batch)), bulk(b"RPUSH"), bulk(b"lmem")]
        parts.extend(bulk(b"elem-%011d" % i) for i in batch)
        out.write(b"".join(parts))
PY
  echo
  echo "memory: one list of $members elements (16-byte strings)"
  printf '%-34s %10s %14s %12s %12s\n' "server" "elements" "used_memory +" "B/element" "RSS B/element"
  local label port before after before_rss after_rss out got
  for server in redis skelda; do
    port=$skelda_port; label="skelda-core list"
    [ "$server" = redis ] && { port=$redis_port; label="redis-server list"; }
    cli "$port" DEL lmem >/dev/null
    before=$(used_memory "$port" used_memory)
    before_rss=$(used_memory "$port" used_memory_rss)
    if ! out=$(pipe_file "$port" "$work/rpush.resp" $(( (members + 999) / 1000 )) 2>&1); then
      echo "load.sh: loading the list into $label failed or timed out: $out"
      continue
    fi
    got=$(cli "$port" LLEN lmem)
    after=$(used_memory "$port" used_memory)
    after_rss=$(used_memory "$port" used_memory_rss)
    python3 -c 'import sys
label, n, b, a, br, ar = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:])
print("%-34s %10d %14d %12.1f %12.1f" % (label, n, a - b, (a - b) / max(n, 1), (ar - br) / max(n, 1)))' \
      "$label" "$got" "$before" "$after" "$before_rss" "$after_rss"
    cli "$port" DEL lmem >/dev/null
  done
}
list_load

# Pub/Sub: PUBLISH throughput and delivery delay with 1, 100 and 1,000 subscribers on a channel
# and on a pattern, both servers. skelda-core runs a second instance with an 8 MiB pushed-output
# queue per connection: with the default of one page a pipelined publisher overruns a subscriber
# within one pass and the subscriber is (by design) cut off, so no steady rate could be measured.
pubsub_load() {
  local port
  port=$(free_port)
  taskset -c "$skelda_core" "$bin" --bind 127.0.0.1 --port "$port" --unsolicited-output-buffer-bytes 8388608 \
    >"$work/skelda-pubsub.log" 2>&1 &
  pids+=($!)
  wait_port "$port" || { echo "load.sh: skelda-core (pubsub) did not start"; return; }
  echo
  echo "pubsub: publishes/s until every subscriber received every message; delay PUBLISH -> receipt (ms) at a subscriber subscribed first or last"
  taskset -c "$client_cores" timeout "$step_timeout" python3 bench/pubsub_load.py \
    "skelda-core=$port" "redis-server=$redis_port" || echo "load.sh: pubsub run failed or timed out"
}
pubsub_load


# One client's PING beside hostile or careless ones, for both servers started afresh: 15,000 idle
# connections, a 1,000,000-SET pipeline in one write, 16 unauthenticated clients pipelining 8
# wrong AUTHs each (skelda-core with an auth file, redis-server with requirepass). Then the
# servers' CPU time per request (utime+stime from /proc) for GET and SET at pipeline 1 and 16.
# LOAD_HOSTILE=0 skips it; LOAD_IDLE and LOAD_PIPELINE set the idle count and the pipeline length
# (default 15000 and 1000000; 2000 and 200000 in the quick run).
hostile_clients_run() {
  [ "${LOAD_HOSTILE:-1}" = 1 ] || return 0
  local idle="${LOAD_IDLE:-15000}" pipeline_n=1000000 flood=16
  if [ "${SKELDA_BENCH_QUICK:-0}" = 1 ]; then idle="${LOAD_IDLE:-2000}"; pipeline_n=200000; fi
  pipeline_n="${LOAD_PIPELINE:-$pipeline_n}"
  local need=$(( idle + 512 ))
  if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$need" ]; then
    echo "load.sh: descriptor hard limit $(ulimit -Hn) below $need; hostile-client run skipped"
    return 0
  fi
  ulimit -n "$need"
  local tool auth_dir
  tool="$(dirname "$bin")/skelda-core-auth"
  auth_dir="$work/hostile"
  mkdir -p "$auth_dir" && chmod 700 "$auth_dir"
  echo
  echo "hostile clients: PING of one client (ms), each server pinned to its own core"
  local server port pid mode args
  for server in skelda redis; do
    for mode in idle pipeline authflood; do
      port=$(free_port)
      local n=$idle password="" user=default
      [ "$mode" = pipeline ] && n=$pipeline_n
      [ "$mode" = authflood ] && n=$flood
      if [ "$server" = skelda ]; then
        args=()
        if [ "$mode" = authflood ]; then
          [ -x "$tool" ] || { echo "load.sh: $tool missing; AUTH flood skipped"; continue; }
          rm -f "$auth_dir/users"
          "$tool" --file "$auth_dir/users" add benchuser bench-password >/dev/null
          args=(--auth-file "$auth_dir/users"); password=bench-password; user=benchuser
        fi
        taskset -c "$skelda_core" "$bin" --bind 127.0.0.1 --port "$port" "${args[@]}" >"$work/h.log" 2>&1 &
      else
        args=(--maxclients $(( idle + 64 )))
        [ "$mode" = authflood ] && { args+=(--requirepass bench-password); password=bench-password; }
        taskset -c "$redis_core" redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
          --dir "$work" "${args[@]}" >"$work/h.log" 2>&1 &
      fi
      pid=$!
      pids+=("$pid")
      for _ in $(seq 1 200); do
        python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null && break
        sleep 0.05
      done
      printf '%-13s ' "$server"
      PING_PASSWORD="$password" taskset -c "$client_cores" timeout "$step_timeout" \
        python3 bench/hostile_clients.py "$port" "$mode" "$n" "$user" || echo "$mode failed or timed out"
      kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    done
  done

  echo
  echo "server CPU per request (us, utime+stime), $requests requests, $clients clients"
  printf '%-13s %-5s %3s %10s\n' server test P "cpu us/req"
  for server in skelda redis; do
    port=$(free_port)
    if [ "$server" = skelda ]; then
      taskset -c "$skelda_core" "$bin" --bind 127.0.0.1 --port "$port" >"$work/h.log" 2>&1 &
    else
      taskset -c "$redis_core" redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
        --dir "$work" >"$work/h.log" 2>&1 &
    fi
    pid=$!
    pids+=("$pid")
    wait_port "$port" || { echo "load.sh: $server did not start"; continue; }
    local t p before after
    for t in get set; do
      for p in 1 16; do
        before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
        taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$port" \
          -c "$clients" -n "$requests" -P "$p" -t "$t" -q >/dev/null 2>&1 || true
        after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
        python3 -c 'import os,sys; b,a,n=map(int,sys.argv[1:4]); print("%-13s %-5s %3s %10.2f" % (sys.argv[4], sys.argv[5], sys.argv[6], (a-b)/os.sysconf("SC_CLK_TCK")*1e6/n))' \
          "$before" "$after" "$requests" "$server" "$t" "$p"
      done
    done
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  done
}
hostile_clients_run
# Snapshots: $members string keys (MSET batches) and one sorted set of $members members in a fresh
# pair of servers, each in its own directory; then SAVE time and file size, and the start-up load
# of that file by a new server (time until it answers PING).
persistence_load() {
  local dir name port pid file t0 t1 t2 abs_bin
  abs_bin=$(realpath "$bin")
  python3 - "$members" "$work/mset.resp" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)
with open(path, "wb") as out:
    for start in range(0, n, 1000):
        batch = range(start, min(n, start + 1000))
        parts = [b"*%d\r\n" % (1 + 2 * len(batch)), bulk(b"MSET")]
        for i in batch:
            parts += [bulk(b"key:%d" % i), bulk(b"value:%d" % (i * 7919))]
        out.write(b"".join(parts))
PY
  echo
  echo "snapshots: SAVE and start-up load ($members string keys; one sorted set of $members members)"
  printf '%-14s %-8s %10s %14s %10s\n' "server" "data" "SAVE s" "file bytes" "load s"
  for shape in strings zset; do
    for name in redis skelda; do
      dir="$work/persist-$name-$shape"; mkdir -p "$dir"
      port=$(free_port)
      if [ "$name" = redis ]; then
        file=dump.rdb
        (cd "$dir" && exec taskset -c "$redis_core" redis-server --bind 127.0.0.1 --port "$port" --save "" \
          --appendonly no --dir "$dir" --dbfilename "$file" >"$dir/log" 2>&1) &
      else
        file=dump.scsn
        (cd "$dir" && exec taskset -c "$skelda_core" "$abs_bin" --bind 127.0.0.1 --port "$port" >"$dir/log" 2>&1) &
      fi
      pid=$!; pids+=("$pid")
      wait_port "$port" || { echo "load.sh: $name did not start for the snapshot run"; continue; }
      if [ "$shape" = strings ]; then
        pipe_file "$port" "$work/mset.resp" $(( (members + 999) / 1000 )) >/dev/null
      else
        pipe_file "$port" "$work/zadd.resp" $(( (members + 999) / 1000 )) >/dev/null
      fi
      t0=$(date +%s.%N)
      cli "$port" SAVE >/dev/null
      t1=$(date +%s.%N)
      kill "$pid"; wait "$pid" 2>/dev/null || true
      port=$(free_port)
      t2=$(date +%s.%N)
      if [ "$name" = redis ]; then
        (cd "$dir" && exec taskset -c "$redis_core" redis-server --bind 127.0.0.1 --port "$port" --save "" \
          --appendonly no --dir "$dir" --dbfilename "$file" >>"$dir/log" 2>&1) &
      else
        (cd "$dir" && exec taskset -c "$skelda_core" "$abs_bin" --bind 127.0.0.1 --port "$port" \
          --load "$file" >>"$dir/log" 2>&1) &
      fi
      pid=$!; pids+=("$pid")
      # A loading redis-server answers PING with an error: wait for PONG.
      for _ in $(seq 1 1200); do
        [ "$(redis-cli -p "$port" PING 2>/dev/null)" = PONG ] && break
        sleep 0.01
      done
      python3 -c 'import sys, os
n, s, t0, t1, t2, t3, f = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:7]), sys.argv[7]
print("%-14s %-8s %10.3f %14d %10.3f" % (n, s, t1 - t0, os.path.getsize(f), t3 - t2))' \
        "$name" "$shape" "$t0" "$t1" "$t2" "$(date +%s.%N)" "$dir/$file"
      kill "$pid"; wait "$pid" 2>/dev/null || true
    done
  done
}
# Script engines on skelda-core: one GET, and ten commands (five SET, five GET), per script call,
# in Lua 5.1, Tcl and MicroPython; requests/s and p50 from redis-benchmark (P=1). An engine the
# build does not carry answers an error and is reported as missing.
engine_script_load() {
  cli "$skelda_port" SET bench:script:k v >/dev/null
  local lua1="return redis.call('GET', KEYS[1])"
  local lua10="for i = 1, 5 do redis.call('SET', KEYS[1], ARGV[1]) redis.call('GET', KEYS[1]) end return 1"
  local tcl1='redis call GET [lindex $KEYS 0]'
  local tcl10='for {set i 0} {$i < 5} {incr i} {redis call SET [lindex $KEYS 0] [lindex $ARGV 0]; redis call GET [lindex $KEYS 0]}; return 1'
  local py1="reply = redis.call('GET', KEYS[0])"
  local py10=$'for i in range(5):\n  redis.call(\'SET\', KEYS[0], ARGV[0])\n  redis.call(\'GET\', KEYS[0])\nreply = 1'
  echo
  echo "script engines (skelda-core, P=1, $clients clients, $requests requests)"
  printf '%-12s %-10s %12s %8s\n' engine script rps "p50 ms"
  local engine name body command
  for engine in lua tcl upython; do
    for name in get1 cmd10; do
      case "$engine:$name" in
        lua:get1) command=EVAL; body=$lua1 ;;
        lua:cmd10) command=EVAL; body=$lua10 ;;
        tcl:get1) command=TCL.EVAL; body=$tcl1 ;;
        tcl:cmd10) command=TCL.EVAL; body=$tcl10 ;;
        upython:get1) command=UPYTHON.EVAL; body=$py1 ;;
        upython:cmd10) command=UPYTHON.EVAL; body=$py10 ;;
      esac
      if ! cli "$skelda_port" "$command" "$body" 1 bench:script:k v | grep -qv '^ERR'; then
        printf '%-12s %-10s %12s\n' "$engine" "$name" missing
        continue
      fi
      taskset -c "$client_cores" timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$skelda_port" \
        -c "$clients" -n "$requests" --csv "$command" "$body" 1 bench:script:k v 2>/dev/null \
        | python3 -c 'import csv, sys
rows = [r for r in csv.reader(sys.stdin) if len(r) > 6 and r[0] != "test"]
print("%-12s %-10s %12.0f %8.3f" % (sys.argv[1], sys.argv[2], float(rows[-1][1]), float(rows[-1][4]))
      if rows else "%-12s %-10s %12s" % (sys.argv[1], sys.argv[2], "failed"))' "$engine" "$name"
    done
  done
}
script_load
engine_script_load

persistence_load

# A follower on the redis-server core, started from a fresh snapshot of the leader; its port is
# left in $fport. Fails (with a message) when it does not start or is not live.
start_follower() {  # leader-port dir bin
  cli "$1" SAVE base.scsn >/dev/null
  fport=$(free_port)
  (cd "$2" && exec taskset -c "$redis_core" "$3" --bind 127.0.0.1 --port "$fport" \
    --replica-tcp 127.0.0.1 "$1" --load base.scsn >>"$2/follower-$fport.log" 2>&1) &
  pids+=($!)
  wait_port "$fport" || { echo "load.sh: follower did not start"; return 1; }
  if ! grep -q "replica is live" "$2/follower-$fport.log"; then
    echo "load.sh: follower not live:"; cat "$2/follower-$fport.log"; return 1
  fi
}
# Replication: SET, ZADD and HSET throughput at a skelda-core leader with 0, 1 and 2 followers
# over TCP (each follower started from the leader's snapshot, so it is live before the run; the
# followers share one core), then the delay from the leader's reply to the value being readable
# at a follower (bench/replication_delay.py, 2,000 writes), and the longest stall a reconnecting
# follower puts on its own clients (bench/replica_reconnect_stall.py).
replication_load() {
  local dir lport lpid fport n abs_bin
  abs_bin=$(realpath "$bin")
  dir="$work/replication"
  mkdir -p "$dir"
  lport=$(free_port)
  (cd "$dir" && exec taskset -c "$skelda_core" "$abs_bin" --bind 127.0.0.1 --port "$lport" >"$dir/leader.log" 2>&1) &
  lpid=$!; pids+=("$lpid")
  wait_port "$lport" || { echo "load.sh: replication leader did not start"; return 0; }
  local followers=()
  echo "replication: leader throughput by follower count ($requests requests, $clients clients, P=1 and P=16)"
  for n in 0 1 2; do
    while [ "${#followers[@]}" -lt "$n" ]; do
      start_follower "$lport" "$dir" "$abs_bin" || return 0
      followers+=("$fport")
    done
    for pipeline in 1 16; do
      timeout "$step_timeout" taskset -c "$client_cores" redis-benchmark -p "$lport" -c "$clients" -n "$requests" \
        -P "$pipeline" -t set,zadd,hset -r 100000 --csv 2>/dev/null | grep -v '"test"' \
        | awk -F, -v n="$n" -v p="$pipeline" '{gsub(/"/,""); printf "  followers %d P=%-2d %-5s %12s req/s  p50 %s ms  p99 %s ms\n", n, p, $1, $2, $5, $7}'
    done
  done
  for fport in "${followers[@]}"; do
    [ "$(cli "$fport" INFO | tr -d '\r' | grep '^master_repl_offset:')" = \
      "$(cli "$lport" INFO | tr -d '\r' | grep '^master_repl_offset:')" ] || sleep 1
  done
  # Two followers on one core can fall behind a leader taking several hundred thousand writes a
  # second; the leader then evicts them (their queue is full), and they stay degraded until a new
  # snapshot. The delay is measured at a follower that is live.
  local evicted=0 delay_port=""
  for fport in "${followers[@]}"; do
    if cli "$fport" INFO | tr -d '\r' | grep -q '^master_link_status:up$'; then
      [ -n "$delay_port" ] || delay_port=$fport
    else
      evicted=$((evicted + 1))
    fi
  done
  if [ -z "$delay_port" ]; then
    start_follower "$lport" "$dir" "$abs_bin" || return 0
    delay_port=$fport
  fi
  echo "  followers evicted during the runs (queue full): $evicted of ${#followers[@]}"
  timeout "$step_timeout" python3 bench/replication_delay.py "$lport" "$delay_port" 2000 | sed 's/^/  /'
  timeout "$step_timeout" python3 bench/replica_reconnect_stall.py "$abs_bin" 3 | sed 's/^/  reconnect stall: /'
}
replication_load
growth_load
