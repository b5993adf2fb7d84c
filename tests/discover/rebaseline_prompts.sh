#!/usr/bin/env bash
# Rewrites the golden planning prompts (tests/discover/golden/prompts) and frozen plans
# (tests/discover/golden/plans) from a built discover_tests, for a deliberate change of a planning stage's
# instruction or of what the planner freezes. Review the diff before committing.
# Usage: tests/discover/rebaseline_prompts.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
CORVALUNE_REBASELINE=1 "$build/tests/discover_tests" --gtest_filter='QuestionPlanner.FixtureQuestionsFreezeTheirContracts:QuestionPlanner.StageInstructionsAreGolden'
echo "rewrote tests/discover/golden/prompts and tests/discover/golden/plans; review the diff before committing"
