#!/usr/bin/env bash
# Rewrites the golden prompt files of tests/summary/golden from a built summary_tests, for a deliberate
# change of what the summaries ask the model. Review the diff before committing.
# Usage: tests/summary/rebaseline_prompts.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
CORVALUNE_REBASELINE=1 "$build/tests/summary_tests" --gtest_filter='Summaries.ARecordingGetsItsSummaryAndTitle:Summaries.ACustomTemplateShapesThePromptAndTheStoredSummary:TemplateChoice.DetectionPromptsAndExcerpts'
echo "rewrote the prompt files in tests/summary/golden; review the diff before committing"
