#include "discover/run_state.h"

// An angle-bracket include counts as a use of the dependency like a quoted one.
#include <base/result.h>
