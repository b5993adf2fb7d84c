#pragma once
// The speech-act pass as the analysis calls it: the recording's speech acts are classified (the windows
// not yet recorded) with the analysis's own model client before the acts are read.

#include "workflow_analysis/analysis.h"

namespace corvalune::workflow_analysis {

// Runs the speech-acts pass with the analysis's model client; answers its count of model requests.
SpeechActPass speech_act_pass();

}  // namespace corvalune::workflow_analysis
