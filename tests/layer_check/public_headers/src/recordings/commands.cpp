#include "discover/commands.h"
#include <discover/sub/view.h>
#include "discover/planner.h"
#include <discover/sub/internal.h>
// An empty list: nothing of discover/graph is public.
#include "discover/graph/graph.h"
// A module without the list shows every header.
#include "base/result.h"
