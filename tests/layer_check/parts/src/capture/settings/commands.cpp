/*
 * Defines commands() as the constant 2, which service() adds in.
 */
#include "capture/settings/commands.h"

#include "capture/service.h"

int commands() { return 2; }
