#!/usr/bin/env bash
# Every program and DLL the installer puts on a user's computer, and the
# installer itself, import only DLLs that a clean Windows 10 has. Wine puts
# DLLs of its own into every prefix (zlib1.dll among them), so a program
# that starts under Wine may still not start on Windows: the import tables
# are read instead.
#
# Usage: importy_test.sh <arkadon.exe> <installer>; WINEPREFIX and the other
# Wine variables come from the caller.
set -euo pipefail
exe=$1
installer=$2
wine=/usr/lib/wine/wine64
wine_server=/usr/lib/wine/wineserver64

# Windows' own DLLs, present on every Windows 10 and 11: the system's core,
# windows and drawing (KERNEL32, USER32, GDI32), the shell and its light
# API (SHELL32, SHLWAPI), the registry and the user's name (ADVAPI32),
# Winsock (WS2_32, MSWSOCK), COM for shell folders (ole32, OLEAUT32), the
# common controls of the installer's pages (COMCTL32), the system's random
# numbers (bcrypt), the desktop window manager of the window's title bar
# (dwmapi), and the C runtime mingw-w64 builds on (msvcrt), which Windows
# keeps for its own programs. The Universal C Runtime's forwarders
# (api-ms-win-crt-*) are part of Windows 10.
allowed=(kernel32 user32 gdi32 shell32 shlwapi advapi32 ws2_32 mswsock ole32 oleaut32 comctl32 bcrypt dwmapi msvcrt)

fail() { echo "BŁĄD: $*" >&2; exit 1; }

foreign_dlls() {  # the DLLs the PE file $1 imports that are not Windows' own
  local dlls
  dlls=$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr -d '\r') ||
    fail "cannot read the import table of $1"
  [[ -n $dlls ]] || fail "$1 imports nothing: not a program, or the table was not read"
  local dll name
  while read -r dll; do
    name=${dll,,}
    name=${name%.dll}
    [[ $name == api-ms-win-crt-* ]] && continue
    [[ " ${allowed[*]} " == *" $name "* ]] || echo "$dll"
  done <<< "$dlls"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the installer puts in place, installed into a folder of this test
# (the installer takes /D= last, as a Windows path).
target=$work/program
"$wine" "$installer" /S "/D=$("$wine" winepath -w "$target" | tr -d '\r')"
"$wine_server" -w
[[ -f $target/arkadon.exe && -f $target/odinstaluj.exe ]] || fail "the installer put no program into $target"
[[ -f $target/kalvon_okno_webview2.dll ]] || fail "the installer put no window module into $target"

found=()
while IFS= read -r -d '' file; do
  foreign=$(foreign_dlls "$file")
  [[ -z $foreign ]] || found+=("${file#"$work"/}: $(tr '\n' ' ' <<< "$foreign")")
done < <(find "$exe" "$installer" "$target" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)

"$wine" "$target/odinstaluj.exe" /S
"$wine_server" -w

[[ ${#found[@]} -eq 0 ]] || fail "DLLs that Windows does not have: ${found[*]}"
echo "Importy: w porządku."
