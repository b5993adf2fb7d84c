#!/usr/bin/env bash
# Rewrites the golden qualification and screening prompts (tests/discover/golden/qualification) from a built
# test program, for a deliberate change of a stage's instruction or message. Review the diff before committing.
# Usage: tests/discover/rebaseline_qualification.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
program="$build/tests/corvalune_tests"
[ -x "$program" ] || program="$build/tests/discover_tests"
CORVALUNE_REBASELINE=1 "$program" --gtest_filter='QualificationPrompts.StageRequestsAreGolden'
echo "rewrote tests/discover/golden/qualification; review the diff before committing"
