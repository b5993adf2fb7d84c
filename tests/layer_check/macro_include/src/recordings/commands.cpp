#define RESULT_HEADER "base/result.h"
#define RUN_STATE_HEADER <discover/run_state.h>  // resolved like the include it stands for
#define HEADER_OF(name) #name
#include RESULT_HEADER
#include RUN_STATE_HEADER
// Defined elsewhere (a compiler option, another header) or built by a function-like macro: not visible here.
#include CONFIGURED_HEADER
#include HEADER_OF(discover/run_state.h)
