#!/usr/bin/env bash
# Rewrites the golden reply schemas and good replies of tests/discover/golden from a built discover_tests,
# for a deliberate change of what a Discover stage asks the model to return. Review the diff before
# committing: later stages' prompts and readers depend on these shapes.
# Usage: tests/discover/rebaseline_schemas.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
CORVALUNE_REBASELINE=1 "$build/tests/discover_tests" --gtest_filter='ReplySchemas.EachSchemaAndGoodReplyMatchesItsGoldenFile'
echo "rewrote tests/discover/golden; review the diff before committing"
