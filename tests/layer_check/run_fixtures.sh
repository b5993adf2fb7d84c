#!/usr/bin/env bash
# Runs layer_check on every fixture folder (<fixture>/src with its declarations in <fixture>/src/CMakeLists.txt)
# and compares "exit <status>" followed by
# everything it printed with <fixture>/expected.
#
#   run_fixtures.sh <layer_check-binary> <fixtures-dir>
set -uo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 <layer_check-binary> <fixtures-dir>" >&2
  exit 2
fi
binary=$1
fixtures=$2
if [[ ! -x $binary ]]; then
  echo "$0: $binary is not an executable" >&2
  exit 2
fi

failed=0
ran=0
for expected in "$fixtures"/*/expected; do
  [[ -e $expected ]] || continue
  dir=$(dirname "$expected")
  name=$(basename "$dir")
  ran=$((ran + 1))
  # Output and errors together: the syntax-error fixture expects its message on stderr.
  output=$("$binary" "$dir/src" "$dir/src/CMakeLists.txt" 2>&1)
  status=$?
  actual=$(printf 'exit %s\n%s' "$status" "$output")
  if diff_text=$(diff -u --label "$name/expected" --label "$name/actual" "$expected" <(printf '%s\n' "$actual")); then
    echo "ok      $name"
  else
    echo "FAILED  $name"
    printf '%s\n' "$diff_text"
    failed=$((failed + 1))
  fi
done

if [[ $ran -eq 0 ]]; then
  echo "$0: no fixtures with an 'expected' file under $fixtures" >&2
  exit 2
fi
if [[ $failed -ne 0 ]]; then
  echo "$failed of $ran fixtures failed"
  exit 1
fi
echo "all $ran fixtures passed"
