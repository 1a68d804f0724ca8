#!/usr/bin/env bash
# Uploads through the program: a 256 MiB file sent with curl (streamed to
# disk by the upload route) against curl's download of the same file from
# the program in the same run (upload/download at most 1.5), and how much the
# program's memory grew meanwhile (at most 16 MiB). Builds a release program
# in build-bench/ (the packaged build, as the other benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALVON_PACKAGED=ON -DKALVON_BENCH=ON > /dev/null
cmake --build build-bench --target desktop

home=$(mktemp -d)
port=$(( 20000 + RANDOM % 20000 ))
trap 'kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
HOME=$home XDG_DATA_HOME=$home/xdg ARKADON_NO_WINDOW=1 ARKADON_PORT=$port PATH=/nonexistent \
  build-bench/narzedzia/arkadon/arkadon > /dev/null 2>&1 &
pid=$!
adres="http://127.0.0.1:$port"
until curl -sf "$adres/api/health" > /dev/null; do sleep 0.05; done
sleep 3  # the housekeeping after the start is done

head -c $((256 << 20)) /dev/urandom > "$home/duzy.bin"
rss_przed=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
rss_max=$rss_przed
sledz() {  # the program's largest resident memory while $1 runs
  while kill -0 "$1" 2>/dev/null; do
    rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
    (( rss > rss_max )) && rss_max=$rss
    sleep 0.02
  done
}

start=$(date +%s.%N)
# -T streams the file as a browser does; --data-binary would first read it
# whole into curl's memory, which is curl's time, not the program's.
curl -sf -o "$home/odpowiedz.json" -X POST -H 'Content-Type: application/octet-stream' \
  -T "$home/duzy.bin" "$adres/api/pliki?nazwa=du%C5%BCy.bin" &
sledz $!
wait $!
wyslanie=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
id=$(sed 's/.*"id":"\([0-9a-f]*\)".*/\1/' "$home/odpowiedz.json")

start=$(date +%s.%N)
curl -sf -o "$home/pobrany.bin" "$adres/api/pliki/$id" &
sledz $!
wait $!
pobranie=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
cmp -s "$home/duzy.bin" "$home/pobrany.bin" || { echo "pobrany plik różni się od wysłanego"; exit 1; }

echo "wysłanie 256 MiB: ${wyslanie} s, pobranie: ${pobranie} s, stosunek $(awk -v a="$wyslanie" -v b="$pobranie" 'BEGIN { printf "%.2f", a / b }') (granica 1.5)"
echo "pamięć programu: przed $((rss_przed / 1024)) MiB, najwyżej $((rss_max / 1024)) MiB, przyrost $(((rss_max - rss_przed) / 1024)) MiB (granica 16 MiB)"
