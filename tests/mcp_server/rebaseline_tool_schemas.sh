#!/usr/bin/env bash
# Rewrites the golden tool catalogue from a built corvalune-mcp, for a deliberate change of the schemas.
# Usage: tests/mcp_server/rebaseline_tool_schemas.sh [build folder, default build/ci]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
"$build/corvalune-mcp" --print-tool-schemas > "$root/tests/mcp_server/golden/tool_schemas.json"
echo "rewrote tests/mcp_server/golden/tool_schemas.json; review the diff before committing"
