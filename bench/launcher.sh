#!/usr/bin/env bash
# Speed and memory of the desktop program on this machine: start time, idle
# memory, request rates of /api/health and of static files, and memory while
# a 256 MiB file is served. Builds a release package in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALVON_PACKAGED=ON -DKALVON_BENCH=ON > /dev/null
cmake --build build-bench --target desktop start_bench

program_dir=build-bench/narzedzia/arkadon
rm -rf "$program_dir/static" && cp -r narzedzia/arkadon/static "$program_dir/static"
head -c $((1 << 20)) /dev/urandom > "$program_dir/static/bench-1mib.bin"
head -c $((256 << 20)) /dev/zero > "$program_dir/static/bench-256mib.bin"
port=$(( 20000 + RANDOM % 20000 ))

echo "== start-up (10 runs)"
build-bench/bench/start_bench "$program_dir/arkadon" "$port" 10

home=$(mktemp -d)
trap 'kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home" "$program_dir"/static/bench-*' EXIT
HOME=$home XDG_DATA_HOME=$home/xdg ARKADON_NO_WINDOW=1 ARKADON_PORT=$port PATH=/nonexistent \
  "$program_dir/arkadon" > /dev/null 2>&1 &
pid=$!
until curl -sf "http://127.0.0.1:$port/api/health" > /dev/null; do sleep 0.05; done

echo "== /api/health, 8 connections"
wrk -t2 -c8 -d10s --latency "http://127.0.0.1:$port/api/health" | grep -E 'Requests/sec|Latency|99%'
echo "== /api/health, 64 connections"
wrk -t2 -c64 -d10s --latency "http://127.0.0.1:$port/api/health" | grep -E 'Requests/sec|Latency|99%'
echo "== 1 MiB static file, 8 connections"
wrk -t2 -c8 -d10s "http://127.0.0.1:$port/bench-1mib.bin" | grep -E 'Requests/sec|Transfer/sec'
echo "== 256 MiB static file"
rss_max=0
curl -s -o /dev/null "http://127.0.0.1:$port/bench-256mib.bin" --limit-rate 200M &
curl_pid=$!
while kill -0 "$curl_pid" 2>/dev/null; do
  rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  (( rss > rss_max )) && rss_max=$rss
  sleep 0.05
done
echo "server RSS while serving 256 MiB: max $((rss_max / 1024)) MiB"
