#!/usr/bin/env bash
# Rewrites the golden dialogue prompts (tests/discover/golden/dialogue) from a built test program, for a
# deliberate change of a dialogue stage's instruction or message (the statement audit's included).
# Review the diff before committing.
# Usage: tests/discover/rebaseline_dialogue.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
# The ci preset links every group into one program; the other presets build one per group.
program="$build/tests/corvalune_tests"
[ -x "$program" ] || program="$build/tests/discover_tests"
CORVALUNE_REBASELINE=1 "$program" --gtest_filter='DialogueVerification.CaseTableWithGoldenPrompts:StatementAudit.FixtureStatementsAcrossThreeRecordings'
echo "rewrote tests/discover/golden/dialogue; review the diff before committing"
