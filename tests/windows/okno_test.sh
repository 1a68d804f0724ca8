#!/usr/bin/env bash
# arkadon.exe's native window under Wine, on a virtual screen of its own,
# against a stand-in for the WebView2 runtime (webview2_zastepca.dll, which
# records what the window module calls and raises the events the test asks
# for). One scenario a run:
#   bez_srodowiska  no runtime, then a runtime whose environment fails to
#                   start: browser mode, one log line why, nothing counted;
#   okno            the window with its menu, its address and storage, the
#                   bridge answering its own page only, a foreign navigation
#                   and a new window handed to the browser, a second start
#                   bringing the window forward, Ctrl+Q ending the program
#                   with 0 and saving the window's place;
#   awarie          the web view's processes ending abnormally twice: each
#                   time browser mode at once, then browser mode at start.
#
# Usage: okno_test.sh <scenario> <arkadon.exe> <webview2_zastepca.dll>;
# WINEPREFIX, USER (the Windows user) and the other Wine variables come from
# the caller. With KALVON_ZRZUT set, the screen with the window is saved
# there (an X window dump) to be looked at.
set -euo pipefail
scenariusz=$1
exe=$2
zastepca_dll=$3
here=$(cd "$(dirname "$0")" && pwd)
wine=/usr/lib/wine/wine64
user=${USER:?the Windows user}
support=$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Arkadon
log=$support/Arkadon.log
licznik=$support/okno-natywne.stan
wersja_klucza='{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
klucz_edge='HKCU\Software\Microsoft\EdgeUpdate'

fail() {
  echo "BŁĄD: $*" >&2
  [[ -f $log ]] && tail -n 20 "$log" >&2
  [[ -f ${wywolania:-} ]] && tail -n 30 "$wywolania" >&2
  exit 1
}

source "$here/ekran.sh"

# The stand-in where the runtime's updater puts a version of the runtime,
# registered for this user as the runtime registers itself.
srodowisko=$work/EdgeWebView/120.0.0.0
zastepca=$srodowisko/EBWebView/x64
wywolania=$zastepca/wywolania.txt
polecenia=$zastepca/polecenia.txt
zarejestruj() {
  mkdir -p "$zastepca"
  cp "$zastepca_dll" "$zastepca/EmbeddedBrowserWebView.dll"
  "$wine" reg add "$klucz_edge\\Clients\\$wersja_klucza" /v pv /d 120.0.0.0 /f > /dev/null
  "$wine" reg add "$klucz_edge\\ClientState\\$wersja_klucza" /v EBWebView \
    /d "$("$wine" winepath -w "$srodowisko" | tr -d '\r')" /f > /dev/null
}
wyrejestruj() { "$wine" reg delete "$klucz_edge" /f > /dev/null 2>&1 || true; }

program=
start() {  # starts arkadon.exe; its Wine process id in $program
  "$wine" "$exe" &
  program=$!
  pids+=("$program")
}
czekaj_na() {  # waits until the file $1 has a line matching $2 (grep -E)
  for _ in $(seq 1 600); do
    grep -qE -- "$2" "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  return 1
}
zakonczony() {  # expects the program to end with status 0
  local status=0
  wait "$program" || status=$?
  [[ $status -eq 0 ]] || fail "the program ended with status $status"
}
tryb_przegladarki() {  # browser mode: the browser opened, the stop dialog answered "Nie"
  czekaj_na "$work/przegladarka" "^http://127.0.0.1:8765" || fail "browser mode did not open the browser"
  "$here/odpowiedz_oknu.sh" Arkadon n || fail "no stop dialog of browser mode"
  zakonczony
  : > "$work/przegladarka"
}
polecenie() { printf '%s\n' "$1" >> "$polecenia"; }

# Both starts below need the program's default port.
if (: < /dev/tcp/127.0.0.1/8765) 2> /dev/null; then
  fail "port 8765 is taken by another program on this computer; this test needs it free"
fi
rm -rf "$support"
wyrejestruj

case $scenariusz in
bez_srodowiska)
  start
  tryb_przegladarki
  grep -q "Okno WebView2 niedostępne: na tym komputerze nie ma środowiska WebView2 – otwieram program w przeglądarce." \
    "$log" || fail "no log line on the missing runtime"
  [[ ! -e $licznik ]] || fail "a missing runtime was counted as a failed window"

  # A registered runtime whose environment does not start is no runtime either.
  zarejestruj
  touch "$zastepca/odmowa"
  start
  tryb_przegladarki
  grep -q "^środowisko" "$wywolania" || fail "the registered runtime was not asked for its environment"
  grep -q "Okno WebView2 niedostępne: środowisko WebView2 nie uruchomiło się (błąd 0x80070002)" "$log" ||
    fail "no log line on the runtime that failed"
  [[ ! -e $licznik ]] || fail "a runtime that failed was counted as a failed window"
  ! grep -q "^kontroler" "$wywolania" || fail "a window was made without an environment"
  ;;

okno)
  zarejestruj
  start
  czekaj_na "$wywolania" "^nawiguj" || fail "the web view was not pointed at the program"
  grep -qxF "środowisko	C:\\users\\$user\\AppData\\Roaming\\Arkadon\\webview	rodzaj	0	opcje	0" "$wywolania" ||
    fail "the storage folder is not the support folder's webview: $(grep ^środowisko "$wywolania")"
  grep -qxF "nawiguj	http://127.0.0.1:8765" "$wywolania" || fail "the address is not the program's own"
  grep -qxF "kontroler	Arkadon" "$wywolania" || fail "the web view is not in the window titled Arkadon"
  grep -qxF "ustawienie	wiadomości	1" "$wywolania" || fail "the page's messages are not on"
  grep -qxF "ustawienie	narzędzia	0" "$wywolania" || fail "the developer tools are on in the packaged build"
  grep -qxF "ustawienie	menu kontekstowe	0" "$wywolania" || fail "the default context menu is on"
  grep -q "window.kalvon" "$zastepca/skrypt.js" || fail "the page-side script was not injected"
  ! grep -q "^nieobsłużone" "$wywolania" || fail "the module called what the runtime stand-in does not offer"
  okno=$(xdotool search --sync --onlyvisible --name '^Arkadon$' | head -n 1)
  [[ -n $okno ]] || fail "no visible window titled Arkadon"
  eval "$(xdotool getwindowgeometry --shell "$okno")"
  (( WIDTH >= 1000 && HEIGHT >= 600 && WIDTH <= 1280 && HEIGHT <= 800 )) || fail "the window is ${WIDTH}x$HEIGHT on a screen of 1280x800"
  if [[ -n ${KALVON_ZRZUT:-} ]]; then sleep 1; xwd -root -silent > "$KALVON_ZRZUT"; fi

  # The bridge answers its own page, carrying this run's key, only.
  klucz=$(sed -n 's/.*("http:\/\/127\.0\.0\.1:8765", "\([0-9a-f]*\)");$/\1/p' "$zastepca/skrypt.js")
  [[ ${#klucz} -eq 32 ]] || fail "no key at the end of the page-side script"
  polecenie "wiadomosc	https://example.com/	1:{\"method\":\"app_info\",\"args\":[],\"klucz\":\"$klucz\"}"
  polecenie "wiadomosc	http://127.0.0.1:8765/	2:{\"method\":\"app_info\",\"args\":[]}"
  polecenie "wiadomosc	http://127.0.0.1:8765/	3:{\"method\":\"app_info\",\"args\":[],\"klucz\":\"$klucz\"}"
  czekaj_na "$wywolania" '^do_strony	3:' || fail "no answer to app_info"
  grep -q '^do_strony	3:{"ok":true,"wartosc":{.*"platform":"win' "$wywolania" ||
    fail "app_info's answer: $(grep '^do_strony	3:' "$wywolania")"
  czekaj_na "$wywolania" '^do_strony	2:' || fail "no answer to the call without the key"
  grep -qxF 'do_strony	2:{"ok":false,"komunikat":"Ta strona nie może używać funkcji okna programu."}' "$wywolania" ||
    fail "the call without the key was not refused: $(grep '^do_strony	2:' "$wywolania")"
  ! grep -q '^do_strony	1:' "$wywolania" || fail "a foreign page got an answer"

  # save_path: Windows' own save dialog, in the Downloads folder with the
  # name the page proposes, and the name the user types instead.
  dialog_zapisu() {  # types the name $1 into the save dialog and saves
    local dialog
    dialog=$(xdotool search --sync --onlyvisible --name '^Zapisz plik$' | head -n 1)
    [[ -n $dialog ]] || fail "no save dialog"
    if [[ -n ${KALVON_ZRZUT:-} ]]; then sleep 1; xwd -root -silent > "${KALVON_ZRZUT%.xwd}-dialog.xwd"; fi
    xdotool windowfocus --sync "$dialog" key --clearmodifiers ctrl+a
    xdotool type --delay 20 "$1"
    xdotool key Return
  }
  polecenie "wiadomosc	http://127.0.0.1:8765/	4:{\"method\":\"save_path\",\"args\":[\"zestawienie.pdf\"],\"klucz\":\"$klucz\"}"
  dialog_zapisu raport-kwietniowy.pdf
  czekaj_na "$wywolania" '^do_strony	4:' || fail "no answer to save_path"
  grep -qE '^do_strony	4:\{"ok":true,"wartosc":"C:\\\\users\\\\'"$user"'\\\\Downloads\\\\raport-kwietniowy\.pdf"\}$' "$wywolania" ||
    fail "save_path's answer: $(grep '^do_strony	4:' "$wywolania")"

  # A file the page made itself is saved where the user says, by the runtime.
  polecenie "pobieranie	blob:http://127.0.0.1:8765/5d1c	C:\\users\\$user\\Downloads\\lista.csv"
  dialog_zapisu lista-klientow.csv
  czekaj_na "$wywolania" '^pobieranie zakończone' || fail "the page's own download was not finished"
  grep -qxF "pobieranie zakończone	blob:http://127.0.0.1:8765/5d1c	cel	C:\\users\\$user\\Downloads\\lista-klientow.csv	anulowane	0" \
    "$wywolania" || fail "the page's own download: $(grep '^pobieranie' "$wywolania")"

  # Away from the program: what the user asked for goes to the browser and
  # does not load; what a page tries by itself does not load either.
  polecenie "nawigacja	http://127.0.0.1:8765/ustawienia	0"
  polecenie "nawigacja	https://example.com/cennik	1"
  polecenie "nawigacja	https://example.org/	0"
  polecenie "nowe_okno	https://example.net/"
  polecenie "nowe_okno	file:///C:/windows/win.ini"
  czekaj_na "$wywolania" "^nowe_okno	file:" || fail "the new window requests were not handled"
  czekaj_na "$work/przegladarka" "^https://example.net/" || fail "the new window did not go to the browser"
  for oczekiwane in "nawigacja	http://127.0.0.1:8765/ustawienia	anulowana	0" \
                    "nawigacja	https://example.com/cennik	anulowana	1" \
                    "nawigacja	https://example.org/	anulowana	1" \
                    "nowe_okno	https://example.net/	obsłużone	1" \
                    "nowe_okno	file:///C:/windows/win.ini	obsłużone	1"; do
    grep -qxF "$oczekiwane" "$wywolania" || fail "expected: $oczekiwane"
  done
  czekaj_na "$work/przegladarka" "^https://example.com/cennik" || fail "the navigation did not go to the browser"
  sleep 1  # (the browser is started apart from the program: in either order)
  [[ $(sort "$work/przegladarka") == $'https://example.com/cennik\nhttps://example.net/' ]] ||
    fail "the browser was asked for: $(cat "$work/przegladarka")"

  # A second start, with the window minimized, brings it forward and ends.
  xdotool windowminimize "$okno"
  for _ in $(seq 1 50); do xdotool search --onlyvisible --name '^Arkadon$' > /dev/null || break; sleep 0.1; done
  pierwszy=$program
  start
  zakonczony
  czekaj_na "$log" "już działa \(port 8765\) — pokazano jego okno" || fail "the second start did not hand over"
  xdotool search --sync --onlyvisible --name '^Arkadon$' > /dev/null || fail "the window did not come forward"
  program=$pierwszy

  # Ctrl+Q (the menu's Zakończ) ends the program with 0; the web view is
  # closed and released, and the window's place kept for the next start.
  # (No window manager runs on this screen: the window is given the focus
  # directly, and the keys go to it as typed.)
  xdotool windowfocus --sync "$okno" key --clearmodifiers ctrl+q
  zakonczony
  for oczekiwane in "zamknięty" "zwolniony	kontroler" "zwolniony	widok" "zwolniony	środowisko"; do
    grep -qxF "$oczekiwane" "$wywolania" || fail "at the end, expected: $oczekiwane"
  done
  grep -qE '^\{"x":-?[0-9]+,"y":-?[0-9]+,"szerokosc":[0-9]{3,},"wysokosc":[0-9]{3,},"zmaksymalizowane":false\}$' \
    "$support/okno-miejsce.json" || fail "the window's place: $(cat "$support/okno-miejsce.json" 2> /dev/null)"
  [[ ! -e $licznik ]] || fail "a window closed normally left the failure counter"
  ;;

awarie)
  zarejestruj
  for raz in 1 2; do
    : > "$wywolania"
    start
    czekaj_na "$wywolania" "^nawiguj" || fail "run $raz: the web view was not pointed at the program"
    polecenie "awaria	1"
    tryb_przegladarki
    grep -q "WebView2 przerwał pracę: proces strony WebView2 przerwał pracę – otwieram program w przeglądarce." "$log" ||
      fail "run $raz: no log line on the failed web view"
    [[ $(cat "$licznik") == *"|$raz" ]] || fail "run $raz: the failure counter holds $(cat "$licznik")"
  done
  # After two, browser mode at once: the runtime is not even asked.
  : > "$wywolania"
  start
  tryb_przegladarki
  grep -q "Okno natywne 2 razy z rzędu przerwało pracę" "$log" || fail "no log line on the window left aside"
  [[ ! -s $wywolania ]] || fail "the runtime was asked although the window had failed twice"
  ;;

*) fail "unknown scenario $scenariusz" ;;
esac
wyrejestruj
echo "Okno ($scenariusz): w porządku."
