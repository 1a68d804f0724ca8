#!/usr/bin/env bash
# What Windows reads from the built files before it runs them: arkadon.exe
# carries its icon at every size Windows draws, a version record with the
# product's names and version, and a manifest (the user's own rights, the
# current common controls, Windows 10/11, sharp at every display scale);
# the installer is sharp at every display scale too. What the installer
# writes at install time is read back by instalator_test.sh.
#
# Usage: metadane_test.sh <arkadon.exe> <installer> <version>
set -euo pipefail
exe=$1
installer=$2
version=$3

fail() { echo "BŁĄD: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The icon: its group, as an .ico file.
wrestool -x -t14 "$exe" > "$work/ikona.ico" || fail "arkadon.exe has no icon"
sizes=$(icotool -l "$work/ikona.ico" | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | tr '\n' ' ')
[[ $sizes == "16 24 32 48 256 " ]] || fail "the icon's sizes are ${sizes:-none}, not 16 24 32 48 256"

# The version record: each value read as Windows shows it in the file's
# properties.
wrestool -x --raw -t16 "$exe" > "$work/wersja" || fail "arkadon.exe has no version record"
[[ -s $work/wersja ]] || fail "arkadon.exe has no version record"
while IFS='=' read -r name expected; do
  value=$(node -e '
    // The record is UTF-16: names and values are strings ended by zeros,
    // each name directly followed by its value.
    const parts = require("fs").readFileSync(process.argv[1]).toString("utf16le").split(/\0+/);
    const at = parts.findIndex((p) => p.endsWith(process.argv[2]));
    console.log(at < 0 ? "" : parts[at + 1]);' "$work/wersja" "$name")
  [[ $value == "$expected" ]] || fail "the version record's $name is \"$value\", not \"$expected\""
done <<EOF
ProductName=Kalvon Arkadon
FileDescription=Kalvon Arkadon
CompanyName=Kalvon
ProductVersion=$version
FileVersion=$version
OriginalFilename=arkadon.exe
EOF

# The manifests.
manifest() { wrestool -x --raw -t24 "$1" | tr -d '\r\n'; }
program_manifest=$(manifest "$exe")
for wanted in '<requestedExecutionLevel level="asInvoker"' \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
  '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' \
  '>PerMonitorV2, PerMonitor</dpiAwareness>' '>true/pm</dpiAware>'; do
  grep -qF "$wanted" <<< "$program_manifest" || fail "arkadon.exe's manifest lacks $wanted: $program_manifest"
done
grep -qE '<dpiAware[^>]*>true</dpiAware>' <<< "$(manifest "$installer")" || fail "the installer is not DPI-aware"
echo "Metadane: w porządku."
