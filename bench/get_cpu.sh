#!/bin/bash
# Server CPU time (utime + stime from /proc/PID/stat) per million GETs.
#   bench/get_cpu.sh BINARY [CORE] [REQUESTS] [PIPELINE]
# The server is pinned to CORE (default 7); redis-benchmark runs unpinned with 50 clients.
set -euo pipefail
binary=$1
core=${2:-7}
requests=${3:-1000000}
pipeline=${4:-1}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
taskset -c "$core" "$binary" --bind 127.0.0.1 --port "$port" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
redis-cli -p "$port" set key:__rand_int__ x >/dev/null
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
redis-benchmark -p "$port" -t get -n "$requests" -c 50 -P "$pipeline" -q >/dev/null
after=$(ticks)
hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" \
    'BEGIN { printf "%.2f s CPU per million GETs\n", t / hz * 1e6 / n }'
