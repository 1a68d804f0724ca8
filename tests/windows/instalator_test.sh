#!/usr/bin/env bash
# The Windows installer under Wine: a silent per-user install, the program
# as installed (it starts and answers), the Start-menu shortcut and the
# entry in the list of installed programs; then a silent uninstall, after
# which the program, its shortcut and its entry are gone and the user's data
# in %APPDATA%\Arkadon are still there.
#
# Usage: instalator_test.sh <installer> ; WINEPREFIX and the other Wine
# variables come from the caller.
set -euo pipefail
installer=$1
wine=/usr/lib/wine/wine64
wine_server=/usr/lib/wine/wineserver64
user_dir=$WINEPREFIX/drive_c/users/${USER:?the Windows user}/AppData
program=$user_dir/Local/Programs/Arkadon
shortcut="$user_dir/Roaming/Microsoft/Windows/Start Menu/Programs/Kalvon Arkadon.lnk"
data=$user_dir/Roaming/Arkadon
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Arkadon'

fail() { echo "BŁĄD: $*" >&2; exit 1; }

# The program's dialog needs a screen; the browser it opens is only recorded.
source "$(dirname "$0")/ekran.sh"

rm -rf "$program" "$data"
"$wine" "$installer" /S
"$wine_server" -w
[[ -f $program/arkadon.exe && -f $program/static/index.html ]] || fail "the program is not installed"
[[ -f $shortcut ]] || fail "no Start-menu shortcut"
entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r')
grep -q 'DisplayName *REG_SZ *Kalvon Arkadon$' <<< "$entry" || fail "no entry in the installed programs: $entry"
grep -q 'DisplayVersion *REG_SZ *2\.10\.0$' <<< "$entry" || fail "the entry names no version: $entry"
grep -q 'UninstallString *REG_SZ *".*odinstaluj.exe"$' <<< "$entry" || fail "the entry names no uninstaller"

# The installed program starts, keeps its data in %APPDATA%\Arkadon and
# answers on its port; it is stopped through its own dialog's "Nie".
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
ARKADON_PORT=$port "$wine" "$program/arkadon.exe" &
started=$!
pids+=("$started")
for _ in $(seq 1 600); do
  curl -sf "http://127.0.0.1:$port/api/health" > /dev/null && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/api/health" | grep -q '"product":"arkadon"' || fail "the installed program does not answer"
[[ -f $data/data/arkadon.sqlite ]] || fail "no database in %APPDATA%\\Arkadon\\data"
"$(dirname "$0")/odpowiedz_oknu.sh" Arkadon n
wait "$started" || fail "the installed program ended with status $?"

"$wine" "$program/odinstaluj.exe" /S
"$wine_server" -w
[[ ! -e $program ]] || fail "the program folder is still there: $(ls -R "$program")"
[[ ! -e $shortcut ]] || fail "the shortcut is still there"
! "$wine" reg query "$key" > /dev/null 2>&1 || fail "the entry is still in the installed programs"
[[ -f $data/data/arkadon.sqlite && -f $data/Arkadon.log ]] || fail "the user's data were removed"
echo "Instalator: w porządku."
