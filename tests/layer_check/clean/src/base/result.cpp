#include "result.h"

#include "lib/generated_config.h"  // generated in the build folder: not under src, so skipped
