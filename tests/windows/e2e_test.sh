#!/usr/bin/env bash
# arkadon.exe under Wine, end to end, on a virtual screen of its own: the
# health answer carries this account's sign; a substitute port, kept in the
# port file, while the default one is held; a second start hands over
# to the first; browser mode's stop dialog answered "Nie" ends the program
# with status 0; a damaged database is restored from a backup at start; an
# upload with a Polish name comes back whole under its name; the support
# package carries the log; the log is in %APPDATA%\Arkadon.
#
# All of it as a Windows user with a Polish name, whose data folder
# (ARKADON_DATA) is named with Polish letters, a dash and Polish quotes, as
# users name their folders: nothing may land in a folder of another name.
#
# Usage: e2e_test.sh <arkadon.exe>; WINEPREFIX, USER (the Windows user) and
# the other Wine variables come from the caller.
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
wine=/usr/lib/wine/wine64
user=${USER:?the Windows user}
support=$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Arkadon
dokumenty=$WINEPREFIX/drive_c/users/$user/Dokumenty
data_name='Łódź — „druk”'
data=$dokumenty/$data_name
export ARKADON_DATA="C:\\users\\$user\\Dokumenty\\$data_name"
polska='Zażółć gęślą jaźń.pdf'

fail() { echo "BŁĄD: $*" >&2; [[ -f $support/Arkadon.log ]] && tail -n 30 "$support/Arkadon.log" >&2; exit 1; }

source "$here/ekran.sh"

rm -rf "$support" "$dokumenty"
users_before=$(ls "$WINEPREFIX/drive_c/users")
program=

start() {  # starts arkadon.exe; its Wine process id in $program
  "$wine" "$exe" &
  program=$!
  pids+=("$program")
}
wait_port() {  # waits for the health answer on the port $1, or on
               # the port file's when $port is empty; sets $port
  local wanted=$1
  for _ in $(seq 1 600); do
    port=${wanted:-$(cat "$support/port.txt" 2> /dev/null || true)}
    if [[ -n $port ]] && curl -sf "http://127.0.0.1:$port/api/health" > /dev/null; then return 0; fi
    sleep 0.1
  done
  fail "no health answer (port ${wanted:-file: $(cat "$support/port.txt" 2> /dev/null)})"
}
opened() {  # waits until the browser was asked for the program's address $1 times
  for _ in $(seq 1 600); do
    [[ $(grep -c "^http://127.0.0.1:$port" "$work/przegladarka" 2> /dev/null) -ge $1 ]] && return 0
    sleep 0.1
  done
  return 1
}
stop() {  # answers the stop dialog "Nie" and expects status 0
  "$here/odpowiedz_oknu.sh" Arkadon n || fail "no stop dialog"
  local status=0
  wait "$program" || status=$?
  [[ $status -eq 0 ]] || fail "the program ended with status $status"
}

# The first start needs the program's default port; another program on it
# (a Linux test of the same program, say) is named rather than mistaken.
if (: < /dev/tcp/127.0.0.1/8765) 2> /dev/null; then
  fail "port 8765 is taken by another program on this computer; this test needs it free"
fi

# 1. The first start: the default port, the account sign, the browser, the log.
start
wait_port 8765
[[ ! -e $support/port.txt ]] || fail "a port file although the default port was free"
health=$(curl -sSf "http://127.0.0.1:$port/api/health")
sign=$(printf '%s' "$user|C:\\users\\$user" | sha256sum | cut -c1-12)
grep -q "\"konto\":\"$sign\"" <<< "$health" || fail "health answer $health, not this account's sign $sign"
opened 1 || fail "the browser was not opened"

# 2. A second start while the first runs hands over to it and ends.
"$wine" "$exe" || fail "the second start ended with status $?"
opened 2 || fail "the second start did not open the browser"

# 3. An upload with a Polish name, and its download.
head -c 300000 /dev/urandom > "$work/plik"
nazwa=$(node -e 'console.log(encodeURIComponent(process.argv[1]))' "$polska")
answer=$(curl -sSf --data-binary "@$work/plik" -H 'Content-Type: application/octet-stream' \
  "http://127.0.0.1:$port/api/pliki?nazwa=$nazwa") || fail "the upload was refused"
id=$(node -e 'console.log(JSON.parse(process.argv[1]).id)' "$answer")
[[ -f $data/uploads/$polska ]] || fail "no file \"$polska\" in the uploads: $(ls "$data/uploads")"
curl -sSf -D "$work/naglowki" -o "$work/pobrany" "http://127.0.0.1:$port/api/pliki/$id" || fail "the download failed"
cmp -s "$work/plik" "$work/pobrany" || fail "the download differs from the upload"
grep -qi "filename\*=UTF-8''$nazwa" "$work/naglowki" || fail "the download's name: $(grep -i disposition "$work/naglowki")"

# 4. A backup and a support package, then the stop dialog.
# The day's automatic backup may be under way (409 "Kopia zapasowa już
# powstaje — poczekaj chwilę"): then, as its message says, the request waits.
for _ in $(seq 1 100); do
  status=$(curl -sS -o /dev/null -w '%{http_code}' --data "" "http://127.0.0.1:$port/api/kopie")
  [[ $status == 409 ]] || break
  sleep 0.2
done
[[ $status == 200 ]] || fail "the backup failed: $status"
ls "$data/backups" | grep -q '\.zip$' || fail "no backup in $data/backups: $(ls "$data/backups")"
answer=$(curl -sSf --data "" "http://127.0.0.1:$port/api/zgloszenie") || fail "the support package failed"
adres=$(node -e 'console.log(JSON.parse(process.argv[1]).adres)' "$answer")
curl -sSf -o "$work/paczka.zip" "http://127.0.0.1:$port$adres" || fail "the support package's download failed"
members=$(zip -sf "$work/paczka.zip") || fail "the support package is no archive"
grep -q 'Arkadon\.log' <<< "$members" || fail "the support package lacks the log: $members"
stop

# 5. A damaged database is restored from the backup at the next start,
# while another program holds the default port: a substitute is taken.
printf 'zepsute%.0s' $(seq 1 200) | dd of="$data/arkadon.sqlite" bs=1 seek=0 conv=notrunc 2> /dev/null
node -e 'require("net").createServer().listen(8765, "127.0.0.1")' &
holder=$!
pids+=("$holder")
for _ in $(seq 1 100); do (: < /dev/tcp/127.0.0.1/8765) 2> /dev/null && break; sleep 0.1; done
start
wait_port ""
[[ $port != 8765 ]] || fail "the held default port was taken"
grep -q "Port 8765 zajmuje inny program — Arkadon uruchamia się na porcie $port\.$" "$support/Arkadon.log" ||
  fail "the log does not name the substitute port $port"
ls "$data" | grep -q '^arkadon\.sqlite\.uszkodzona-' || fail "the damaged database was not set aside: $(ls "$data")"
files=$(curl -sSf "http://127.0.0.1:$port/api/pliki") || fail "no list of uploads after the repair"
grep -q "$id" <<< "$files" || fail "the upload is missing after the repair: $files"
stop
kill "$holder"

# Nothing went into a folder of another name (a garbled twin of the data
# folder or of the user's).
[[ $(ls "$dokumenty") == "$data_name" ]] || fail "folders beside the data folder: $(ls "$dokumenty")"
[[ $(ls "$WINEPREFIX/drive_c/users") == "$users_before" ]] ||
  fail "new folders beside the user's: $(ls "$WINEPREFIX/drive_c/users")"

# 6. The log: the program's lines and the access lines, in one file.
grep -q '"GET /api/health HTTP/1.1" 200' "$support/Arkadon.log" || fail "no access lines in the log"
echo "Arkadon pod Wine: w porządku."
