#!/bin/sh
# Runs a command on an Xvfb display of its own: with_xvfb.sh SCREEN COMMAND [ARGUMENT...], SCREEN like
# 1280x1024x24. Xvfb picks a free display number itself and reports it once it accepts connections
# (-displayfd), so tests started side by side never take the same display, as they can when a number is
# chosen by looking for lock files before the server is started.
# -noreset: without it the server resets whenever its last client disconnects and hangs up on whoever
# connects meanwhile, which a desktop's server, never without clients, does not do.
set -eu
screen=$1
shift
dir=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || :
    wait "$xvfb" 2>/dev/null || :
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "$screen" 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
number=
read -r number <"$dir/display" || :
if [ -z "$number" ]; then
  echo "Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
set +e
DISPLAY=":$number" "$@"
status=$?
set -e
exit "$status"
