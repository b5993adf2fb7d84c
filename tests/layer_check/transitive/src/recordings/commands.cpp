#include "mcp/service.h"

// Both reach recordings only through mcp; recordings must name them itself.
#include "discover/run_state.h"
#include "base/result.h"
