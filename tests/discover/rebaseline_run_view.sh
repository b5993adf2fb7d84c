#!/usr/bin/env bash
# Rewrites the golden run view of tests/discover/golden/run_view from a built discover_tests, for a
# deliberate change of the frontend's run view contract. Review the diff: the frontend reads these keys.
# Usage: tests/discover/rebaseline_run_view.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
CORVALUNE_REBASELINE=1 "$build/tests/discover_tests" --gtest_filter='RunView.FixtureRunMatchesItsGoldenFileAndReadsBack'
echo "rewrote tests/discover/golden/run_view; review the diff before committing"
