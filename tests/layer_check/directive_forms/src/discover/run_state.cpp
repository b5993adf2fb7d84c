#include "discover/run_state.h"
#include "base/result.h"
