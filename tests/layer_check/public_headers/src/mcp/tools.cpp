#include "discover/commands.h"
