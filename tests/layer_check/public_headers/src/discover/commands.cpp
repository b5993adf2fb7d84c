#include "discover/commands.h"

// A module's own headers are never restricted.
#include "discover/planner.h"
#include "sub/internal.h"
#include "base/result.h"
