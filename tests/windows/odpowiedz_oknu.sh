#!/usr/bin/env bash
# Waits (up to a minute) for the Windows program's message box captioned
# <title> on $DISPLAY and answers it with the key <key> ("n": Nie/No,
# "y": Tak/Yes; Wine names the buttons in the language of LANG).
set -euo pipefail
title=$1 key=$2
for _ in $(seq 1 600); do
  window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1) || true
  if [[ -n $window ]]; then
    xdotool windowactivate --sync "$window" 2>/dev/null || true
    xdotool key --window "$window" "$key"
    exit 0
  fi
  sleep 0.1
done
echo "BŁĄD: no dialog \"$title\" appeared" >&2
exit 1
