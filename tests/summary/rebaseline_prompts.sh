#!/usr/bin/env bash
# Rewrites the golden prompt files of tests/summary/golden from a built test program, for a deliberate
# change of what the summaries ask the model. Review the diff before committing.
# Usage: tests/summary/rebaseline_prompts.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
# The ci preset links every group into one program; the other presets build one per group.
program="$build/tests/corvalune_tests"
[ -x "$program" ] || program="$build/tests/summary_tests"
CORVALUNE_REBASELINE=1 "$program" --gtest_filter='Summaries.ARecordingGetsItsSummaryAndTitle:Summaries.ACustomTemplateShapesThePromptAndTheStoredSummary:TemplateChoice.DetectionPromptsAndExcerpts'
echo "rewrote the prompt files in tests/summary/golden; review the diff before committing"
