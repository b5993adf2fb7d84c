#include "base/base.h"
#include "clock/clock.h"
#include "panel/panel.h"
