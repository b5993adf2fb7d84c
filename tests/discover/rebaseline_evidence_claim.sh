#!/usr/bin/env bash
# Rewrites the golden prompts of the evidence-claim chain (tests/discover/golden/evidence_claim) from a built
# discover_tests, for a deliberate change of a verification stage's instruction or message. Review the diff
# before committing.
# Usage: tests/discover/rebaseline_evidence_claim.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
# The ci preset links every group into one program; the other presets build one per group.
program="$build/tests/corvalune_tests"
[ -x "$program" ] || program="$build/tests/discover_tests"
CORVALUNE_REBASELINE=1 "$program" --gtest_filter='EvidenceClaim.CaseTableWithGoldenPrompts'
echo "rewrote tests/discover/golden/evidence_claim; review the diff before committing"
