#include "lib/app.h"
