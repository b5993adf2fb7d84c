#!/usr/bin/env bash
# Rewrites the golden answer-writing prompts (tests/discover/golden/answer) from a built test program, for a
# deliberate change of a writer, audit, language or briefing stage's instruction or message. Review the
# diff before committing.
# Usage: tests/discover/rebaseline_answer.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
program="$build/tests/corvalune_tests"
[ -x "$program" ] || program="$build/tests/discover_tests"
CORVALUNE_REBASELINE=1 "$program" \
  --gtest_filter='AnswerWriter.SynthesisPromptMatchesGolden:AnswerWriter.AnswersInTheLanguageOfTheQuestion:AnswerFocusAudit.PrunesRecordingAnswersAndRepairsAConfirmedEvasion:Atomization.VerdictsKeepNarrowReplaceOrDropLines:BriefingMap.ChoosesTurnsAndRecordsFindings:BriefingThreads.ReductionPromptMatchesGolden'
echo "rewrote tests/discover/golden/answer; review the diff before committing"
