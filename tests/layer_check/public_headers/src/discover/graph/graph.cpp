#include "discover/graph/graph.h"

// The parent folder's module is another module: its list applies.
#include "discover/commands.h"
#include "discover/planner.h"
#include "base/result.h"
