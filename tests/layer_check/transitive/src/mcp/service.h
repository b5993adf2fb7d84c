#pragma once
#include "base/result.h"
#include "discover/run_state.h"
