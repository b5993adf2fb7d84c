#!/usr/bin/env bash
# Rewrites the golden reply schemas and good replies of tests/discover/golden from a built test program,
# for a deliberate change of what a Discover stage asks the model to return. Review the diff before
# committing: later stages' prompts and readers depend on these shapes.
# Usage: tests/discover/rebaseline_schemas.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
# The ci preset links every group into one program; the other presets build one per group.
program="$build/tests/corvalune_tests"
[ -x "$program" ] || program="$build/tests/discover_tests"
CORVALUNE_REBASELINE=1 "$program" --gtest_filter='ReplySchemas.EachSchemaAndGoodReplyMatchesItsGoldenFile'
echo "rewrote tests/discover/golden; review the diff before committing"
