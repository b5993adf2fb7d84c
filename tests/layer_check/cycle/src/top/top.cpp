#include "bottom/bottom.h"
