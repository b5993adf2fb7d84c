#!/usr/bin/env bash
# Rewrites the golden dialogue prompts (tests/discover/golden/dialogue) from a built discover_tests, for a
# deliberate change of a dialogue stage's instruction or message (the statement audit's included).
# Review the diff before committing.
# Usage: tests/discover/rebaseline_dialogue.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
CORVALUNE_REBASELINE=1 "$build/tests/discover_tests" --gtest_filter='DialogueVerification.CaseTableWithGoldenPrompts:StatementAudit.FixtureStatementsAcrossThreeRecordings'
echo "rewrote tests/discover/golden/dialogue; review the diff before committing"
