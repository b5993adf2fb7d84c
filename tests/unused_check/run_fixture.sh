#!/usr/bin/env bash
# Runs unused_check on the fixture (fixture/src checked, fixture/tests as the tests, fixture/allowed.txt as
# the allow-list) and compares "exit <status>" followed by everything it printed with fixture/expected.
#
#   run_fixture.sh <unused_check-binary> <this folder>
set -uo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 <unused_check-binary> <folder>" >&2
  exit 2
fi
binary=$1
cd "$2/fixture" || exit 2
output=$("$binary" allowed.txt tests src 2>&1)
status=$?
actual=$(printf 'exit %s\n%s' "$status" "$output")
if diff -u --label expected --label actual expected <(printf '%s\n' "$actual"); then
  echo "ok      fixture"
else
  echo "FAILED  fixture"
  exit 1
fi
