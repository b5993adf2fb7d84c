#include "base/base.h"
#include "clock/clock.h"
