#!/usr/bin/env bash
# Starts Debian's Chromium for the browser suites with every --disable-features and --enable-features it was
# given merged into one of each: Chromium keeps only the last of a repeated switch, so the suites' own list
# (chromium_options.mjs) would otherwise undo the one playwright-core passes first.
set -euo pipefail
disabled=()
enabled=()
args=()
for arg in "$@"; do
  case "$arg" in
    --disable-features=*) disabled+=("${arg#--disable-features=}") ;;
    --enable-features=*) enabled+=("${arg#--enable-features=}") ;;
    *) args+=("$arg") ;;
  esac
done
join() {
  local IFS=,
  echo "$*"
}
[ ${#disabled[@]} -eq 0 ] || args+=("--disable-features=$(join "${disabled[@]}")")
[ ${#enabled[@]} -eq 0 ] || args+=("--enable-features=$(join "${enabled[@]}")")
exec /usr/bin/chromium "${args[@]}"
