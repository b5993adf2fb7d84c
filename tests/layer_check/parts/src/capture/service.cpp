/*
 * Adds x() and commands(), 1 + 2, so service() returns 3.
 */
#include "capture/service.h"

#include "base/x.h"
#include "capture/settings/commands.h"

int service() { return x() + commands(); }
