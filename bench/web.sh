#!/usr/bin/env bash
# The desktop program (the packaged release build, without its window)
# against nginx (one worker, the same health answer through `return 200`, the
# same static folder, sendfile on), both on free loopback ports, loaded by
# wrk on this machine. Prints each figure and its ratio.
# Usage: bench/web.sh [seconds per wrk run, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-3}
scripts/install-deps --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALVON_PACKAGED=ON -DKALVON_BENCH=ON > /dev/null
cmake --build build-bench --target desktop > /dev/null

# The packaged build serves the static folder beside the program; both
# servers get the same one, with the two test files.
program_dir=build-bench/narzedzia/arkadon
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; wait "$p" 2> /dev/null || true; done
  rm -rf "$work" "$program_dir/static"
}
trap cleanup EXIT

mkdir -p "$work/nginx" "$work/home"
rm -rf "$program_dir/static"
cp -r narzedzia/arkadon/static "$program_dir/static"
head -c $((1 << 20)) /dev/urandom > "$program_dir/static/plik-1mib.bin"
head -c $((256 << 20)) /dev/zero > "$program_dir/static/plik-256mib.bin"
# Written out now: the program's start syncs its database, and must not wait
# behind the writing of these files.
sync
static=$(realpath "$program_dir/static")

free_port() {
  local port
  while :; do
    # Below the ephemeral range: a connect loop to a port in it, before the
    # server listens, can meet its own socket and read back its request.
    port=$((20000 + RANDOM % 12000))
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null || { echo "$port"; return; }
  done
}

nginx_config() {  # port
  cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 2048; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$1;
    root $static;
    location = /api/health { default_type application/json; return 200 '$health'; }
  }
}
CONF
}

# A descriptor that never has data: `read -t` on it is a short sleep
# without starting a program.
exec {nap}<> <(:)

# Starts a server; sets `pid` and `took_us`, the microseconds from spawn to
# its first 200 on /api/health. The variables are set in the forked shell
# itself, so that each server costs one exec (env(1) would add its own).
# The clock is the shell's own: started as a program (date), it would be
# timed as well, and the more so the busier the server still is after its
# first answer. The probe naps 0.2 ms between tries instead of spinning,
# which would take one of the machine's cores from a start that uses two.
start() {  # name port [NAME=value...] command...
  local name=$1 port=$2 vars=()
  shift 2
  while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  local t0 t1
  t0=${EPOCHREALTIME/./}
  (for v in "${vars[@]}"; do export "$v"; done; exec "$@") > "$work/$name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  until { exec 3<> "/dev/tcp/127.0.0.1/$port"; } 2> /dev/null; do read -r -t 0.0002 -u "$nap" || :; done
  printf 'GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
  read -r status_line <&3
  exec 3<&-
  t1=${EPOCHREALTIME/./}
  [[ $status_line == *" 200 "* ]] || { echo "$name: $status_line" >&2; exit 1; }
  took_us=$((t1 - t0))
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# wrk on one url: prints "req/s p99_ms cpu_us_per_request MiB/s".
load() {  # pid connections url
  local before after out
  before=$(cpu_ticks "$1")
  out=$(wrk -t2 -c"$2" -d"${secs}s" --latency "$3")
  after=$(cpu_ticks "$1")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / { n = $1 }
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ { v = $2; if (v ~ /GB/) v *= 1024; else if (v ~ /KB/) v /= 1024; else v += 0; mib = v }
    /^ +99%/ { p = $2; if (p ~ /us/) p /= 1000; else if (p ~ /ms/) p += 0; else p *= 1000 }
    END { printf "%.0f %.2f %.2f %.0f\n", rps, p, ticks / hz * 1e6 / n, mib }' <<< "$out"
}

# Holds `count` connections that sent half a request head.
hold_half_open() {  # port count
  local i fd
  held=()
  for ((i = 0; i < $2; i++)); do
    exec {fd}<> "/dev/tcp/127.0.0.1/$1"
    printf 'GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n' "$1" >&"$fd"
    held+=("$fd")
  done
}
release_half_open() { for fd in "${held[@]}"; do exec {fd}<&-; done; }

# Spawn to first 200: the median of five starts, in microseconds.
start_time() {  # name port [NAME=value...] command...
  local name=$1 port=$2 starts=()
  shift 2
  for _ in 1 2 3 4 5; do
    start "$name" "$port" "$@"
    starts+=("$took_us")
    kill "$pid"; wait "$pid" 2> /dev/null || true
  done
  printf '%s\n' "${starts[@]}" | sort -n | sed -n 3p
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# This machine's speed drifts between runs of a few seconds, so the two
# servers take turns, each going first in every other round: five rounds of
# each load, the median of each figure. Sets n_<figure> and o_<figure>.
compare() {  # nginx_pid nginx_port our_pid our_port
  local round side pid port url
  local -A got
  for round in 1 2 3 4 5; do
    local order=(n o)
    ((round % 2)) || order=(o n)
    for side in "${order[@]}"; do
      if [[ $side == n ]]; then pid=$1 port=$2; else pid=$3 port=$4; fi
      url="http://127.0.0.1:$port"
      read -r rps p99 cpu _ <<< "$(load "$pid" 8 "$url/api/health")"
      got[$side.h8]+="$rps " got[$side.h8p]+="$p99 " got[$side.cpu]+="$cpu "
      read -r rps p99 _ _ <<< "$(load "$pid" 64 "$url/api/health")"
      got[$side.h64]+="$rps " got[$side.h64p]+="$p99 "
      read -r rps _ _ _ <<< "$(load "$pid" 8 "$url/plik-1mib.bin")"
      got[$side.f]+="$rps "
    done
  done
  local key
  for key in "${!got[@]}"; do
    printf -v "${key/./_}" '%s' "$(tr ' ' '\n' <<< "${got[$key]}" | grep . | median)"
  done
}

# Peak memory while four clients fetch the 256 MiB file, then the health
# answer's p99 while 500 half-open connections are held.
under_stress() {  # pid port -> "peak_kib p99_ms"
  local url="http://127.0.0.1:$2" p99
  local clients=()
  for _ in 1 2 3 4; do curl -s -o /dev/null "$url/plik-256mib.bin" & clients+=($!); done
  wait "${clients[@]}"
  local peak; peak=$(hwm_kib "$1")
  hold_half_open "$2" 500
  read -r _ p99 _ _ <<< "$(load "$1" 8 "$url/api/health")"
  release_half_open
  echo "$peak $p99"
}

# The program with a home of its own, in browser mode with no browser to
# open; it writes its access lines into its log, as nginx does.
our_port=$(free_port)
our_cmd=(HOME="$work/home" XDG_DATA_HOME="$work/home/dane" ARKADON_NO_WINDOW=1 ARKADON_PORT="$our_port"
  PATH=/nonexistent "$program_dir/arkadon")
o_start=$(start_time arkadon "$our_port" "${our_cmd[@]}")
start arkadon "$our_port" "${our_cmd[@]}"
our_pid=$pid
health=$(curl -s "http://127.0.0.1:$our_port/api/health")

nginx_port=$(free_port)
nginx_config "$nginx_port" > "$work/nginx/nginx.conf"
nginx_cmd=(nginx -p "$work/nginx" -c "$work/nginx/nginx.conf")
n_start=$(start_time nginx "$nginx_port" "${nginx_cmd[@]}")
start nginx "$nginx_port" "${nginx_cmd[@]}"
nginx_pid=$pid
# Idle means after the start's own work: the program makes its daily backup
# a few seconds after it starts, and stays as large as that leaves it.
sleep 6
n_idle=$(rss_kib "$nginx_pid")
o_idle=$(rss_kib "$our_pid")
compare "$nginx_pid" "$nginx_port" "$our_pid" "$our_port"
read -r n_peak n_half <<< "$(under_stress "$nginx_pid" "$nginx_port")"
read -r o_peak o_half <<< "$(under_stress "$our_pid" "$our_port")"

row() {  # label nginx ours unit target
  awk -v l="$1" -v n="$2" -v o="$3" -v u="$4" -v t="$5" \
    'BEGIN { printf "%-44s %12s %12s %s  %6.2fx  (target %s)\n", l, n, o, u, (n > 0 ? o / n : 0), t }'
}
echo
printf '%-44s %12s %12s\n' "figure" "nginx" "Arkadon"
row "spawn to first 200 on /api/health" "$((n_start / 1000)).$(printf '%03d' $((n_start % 1000)))" \
  "$((o_start / 1000)).$(printf '%03d' $((o_start % 1000)))" ms "<= 1.2x"
row "idle RSS" "$((n_idle / 1024)).$((n_idle % 1024 * 10 / 1024))" "$((o_idle / 1024)).$((o_idle % 1024 * 10 / 1024))" MiB "<= 1.0x"
row "/api/health req/s, 8 connections" "$n_h8" "$o_h8" "" ">= 1.0x"
row "/api/health p99, 8 connections" "$n_h8p" "$o_h8p" ms ""
row "server CPU per request, 8 connections" "$n_cpu" "$o_cpu" us "<= 1.1x"
row "/api/health req/s, 64 connections" "$n_h64" "$o_h64" "" ">= 0.9x"
row "/api/health p99, 64 connections" "$n_h64p" "$o_h64p" ms "ours <= 5 ms"
row "1 MiB static files req/s, 8 connections" "$n_f" "$o_f" "" ">= 1.0x"
row "peak RSS while serving 256 MiB (4 clients)" "$((n_peak / 1024))" "$((o_peak / 1024))" MiB "ours <= 16 MiB"
row "/api/health p99, 500 half-open held" "$n_half" "$o_half" ms "ours < 50 ms"
