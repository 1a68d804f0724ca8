# Sourced by the Wine test scripts: a work folder ($work) and the test's own
# processes ($pids; other tests may run in the same prefix), both gone when
# the script ends; a virtual screen of its own for the program's dialogs;
# and an xdg-open that only records what Wine's browser would have opened,
# in $work/przegladarka.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

exec 3> "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 2> /dev/null &
pids+=($!)
for _ in $(seq 1 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$@" >> %q\n' "$work/przegladarka" > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH=$work/bin:$PATH
export LANG=C.UTF-8  # Wine's buttons in English: "n" answers No
