#!/usr/bin/env bash
# Rewrites the golden run view of tests/discover/golden/run_view from a built test program, for a
# deliberate change of the frontend's run view contract. Review the diff: the frontend reads these keys.
# Usage: tests/discover/rebaseline_run_view.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
# The ci preset links every group into one program; the other presets build one per group.
program="$build/tests/corvalune_tests"
[ -x "$program" ] || program="$build/tests/discover_tests"
CORVALUNE_REBASELINE=1 "$program" --gtest_filter='RunView.FixtureRunMatchesItsGoldenFileAndReadsBack'
echo "rewrote tests/discover/golden/run_view; review the diff before committing"
