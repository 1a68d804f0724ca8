#!/usr/bin/env bash
# The Windows installer under Wine: a silent per-user install, the
# Start-menu shortcut, the entry in the list of installed programs with its
# details, the third-party licences; the program started from its shortcut,
# as users start it (it answers and logs its requests); while it runs, an
# upgrade and an uninstall fail and change nothing; then a silent
# uninstall, after which the program, its shortcut and its entry are gone
# and the user's data in %APPDATA%\Arkadon are still there.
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
# reg prints in the console's code page, as on a Polish Windows: 852.
entry=$("$wine" reg query "$key" 2>/dev/null | iconv -f CP852 -t UTF-8 | tr -d '\r')
grep -q 'DisplayName *REG_SZ *Kalvon Arkadon$' <<< "$entry" || fail "no entry in the installed programs: $entry"
grep -q 'DisplayVersion *REG_SZ *2\.10\.0$' <<< "$entry" || fail "the entry names no version: $entry"
grep -q 'UninstallString *REG_SZ *"C:\\users\\Michał\\.*\\odinstaluj.exe"$' <<< "$entry" ||
  fail "the entry names no uninstaller in the user's folder: $entry"

# The entry's details in Windows' list of programs.
grep -q 'Publisher *REG_SZ *Kalvon$' <<< "$entry" || fail "the entry names no publisher: $entry"
grep -q 'DisplayIcon *REG_SZ *.*\\arkadon\.exe,0$' <<< "$entry" || fail "the entry shows no icon: $entry"
grep -q 'HelpLink *REG_SZ *mailto:pomoc@kalvon\.pl$' <<< "$entry" || fail "the entry names no help: $entry"
grep -q "InstallDate *REG_SZ *$(date +%Y%m%d)\$" <<< "$entry" || fail "the entry has no install date of today: $entry"
size=$(sed -n 's/.*EstimatedSize *REG_DWORD *0x\([0-9a-f]*\)$/\1/p' <<< "$entry")
kib=$(du -sk "$program" | cut -f1)
[[ -n $size ]] && (( 16#$size > kib / 2 && 16#$size < kib * 2 )) ||
  fail "the entry's size ${size:-(none)} (hex KiB) is not that of the program folder, $kib KiB"
# Every licence of third-party code the program carries, beside it.
for licence in 'Dieter Baron' 'public domain' 'utf8proc' 'Jean-loup Gailly' 'Victor Zverovich' 'Gabi Melman' \
  'Niels Lohmann' 'Kohlhoff' 'winpthreads' 'GCC RUNTIME LIBRARY EXCEPTION'; do
  grep -qiF "$licence" "$program/licencje.txt" || fail "the licences lack \"$licence\""
done

# The installed program started from its shortcut, as users start it: it
# keeps its data in %APPDATA%\Arkadon and answers on its port.
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
ARKADON_PORT=$port "$wine" start /unix "$shortcut"
for _ in $(seq 1 600); do
  curl -sf "http://127.0.0.1:$port/api/health" > /dev/null && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/api/health" | grep -q '"product":"arkadon"' || fail "the installed program does not answer"
[[ -f $data/data/arkadon.sqlite ]] || fail "no database in %APPDATA%\\Arkadon\\data"
# The page learns the system from the status answer (its settings view warns
# about Windows' firewall).
curl -sf "http://127.0.0.1:$port/api/stan" | grep -q '"system":"windows"' || fail "the status answer does not say Windows"

# While it runs, an upgrade and an uninstall end with an error status and
# change nothing. (The uninstaller reports its own status only when run in
# place, with _?=.)
touch "$program/static/nie-ruszac"
status=0
"$wine" "$installer" /S || status=$?
[[ $status -ne 0 ]] || fail "the upgrade over the running program reported success"
[[ -f $program/static/nie-ruszac ]] || fail "the failed upgrade replaced files"
status=0
"$wine" "$program/odinstaluj.exe" /S "_?=$("$wine" winepath -w "$program" | tr -d '\r')" || status=$?
[[ $status -ne 0 ]] || fail "the uninstall of the running program reported success"
[[ -f $program/arkadon.exe && -f $program/static/nie-ruszac && -f $shortcut ]] || fail "the failed uninstall removed files"
"$wine" reg query "$key" > /dev/null 2>&1 || fail "the failed uninstall removed the entry in the installed programs"
curl -sf "http://127.0.0.1:$port/api/health" > /dev/null || fail "the program stopped answering during the failed upgrade"

# Stopped through its own dialog's "Nie".
"$(dirname "$0")/odpowiedz_oknu.sh" Arkadon n
"$wine_server" -w
! curl -sf "http://127.0.0.1:$port/api/health" > /dev/null || fail "the program still answers after its stop"

"$wine" "$program/odinstaluj.exe" /S
"$wine_server" -w
[[ ! -e $program ]] || fail "the program folder is still there: $(ls -R "$program")"
[[ ! -e $shortcut ]] || fail "the shortcut is still there"
! "$wine" reg query "$key" > /dev/null 2>&1 || fail "the entry is still in the installed programs"
[[ -f $data/data/arkadon.sqlite && -f $data/Arkadon.log ]] || fail "the user's data were removed"

# Its log, started from the shortcut (with no console), has its requests.
grep -q '"GET /api/health HTTP/1.1" 200' "$data/Arkadon.log" ||
  fail "the program started from its shortcut logged no requests: $(tail -n 20 "$data/Arkadon.log")"
echo "Instalator: w porządku."
