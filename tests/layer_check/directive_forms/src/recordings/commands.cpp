#include "base/result.h"
// A comment between the directive and the header name is white space to the preprocessor.
#include /* the run's state */ "discover/run_state.h"
// `%:` is the digraph of `#`.
%:include "discover/run_state.h"
#include "recordings/table.inc"
