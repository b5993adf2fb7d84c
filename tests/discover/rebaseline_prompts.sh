#!/usr/bin/env bash
# Rewrites the golden planning prompts (tests/discover/golden/prompts) and frozen plans
# (tests/discover/golden/plans) from a built test program, for a deliberate change of a planning stage's
# instruction or of what the planner freezes. Review the diff before committing.
# Usage: tests/discover/rebaseline_prompts.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
# The ci preset links every group into one program; the other presets build one per group.
program="$build/tests/corvalune_tests"
[ -x "$program" ] || program="$build/tests/discover_tests"
CORVALUNE_REBASELINE=1 "$program" --gtest_filter='QuestionPlanner.FixtureQuestionsFreezeTheirContracts:QuestionPlanner.StageInstructionsAreGolden'
echo "rewrote tests/discover/golden/prompts and tests/discover/golden/plans; review the diff before committing"
