#include "recordings/commands.h"

// Every module exports the source root, so angle brackets reach the same files as quotes do.
#include <base/result.h>
#include <discover/run_state.h>
// Outside headers and names that are no file of the tree are not checked.
#include <string>
#include <fmt/format.h>
#include <discover/generated.h>
