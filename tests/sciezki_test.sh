#!/usr/bin/env bash
# Text and paths meet in one way only, utf8_path and utf8_text. The Windows
# build refuses every path made from narrow text (cmake/straz_sciezek.hpp);
# this finds in the program's sources what that build cannot see:
# - narrow text taken from a path (.string() and its kin), which is UTF-8 on
#   Windows only by grace of this C++ library;
# - the C runtime's narrow calls for files and the environment, which take
#   the ANSI code page on Windows, anywhere but in the platform layer;
# - libzip's file names given other than as utf8_text (UTF-8 is what it
#   takes on Windows).
#
# Usage: sciezki_test.sh <source root>
set -euo pipefail
cd "${1:?the source root}"

sources=$(find kalvon_core narzedzia \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
  -not -path 'kalvon_core/src/platform/*' -not -name utf8_paths.hpp | sort)

found=0
rule() {  # rule <why> <extended regex>: names every line of the sources that matches
  local hits
  if hits=$(grep -nE -- "$2" $sources); then
    printf '%s:\n%s\n' "$1" "$hits" >&2
    found=1
  fi
}
rule "narrow text from a path: use utf8_text" '\.(generic_)?string\(\)|\bu8path\('
rule "a narrow call of the C runtime: use the platform layer" \
  '(^|[^_[:alnum:]"])(std::)?(getenv|_?wgetenv|putenv|_putenv(_s)?|fopen|freopen|_wfopen|_open|_wopen|CreateFileA)[[:space:]]*\('
# libzip's calls that open a file by name, but those given utf8_text.
if hits=$(grep -nE '\bzip_open\(|\bzip_source_file\(' $sources | grep -vE 'zip_open\(utf8_text\(|zip_source_file\([^,]+, utf8_text\('); then
  printf '%s:\n%s\n' "a file name for libzip not given as utf8_text(path)" "$hits" >&2
  found=1
fi
exit $found
