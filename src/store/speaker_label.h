#pragma once
// The labels the speaker separation gives a voice before anyone names it.

#include <string_view>

namespace corvalune::store {

// "Speaker " or "S" followed by ASCII digits and nothing else, case as written ("Speaker 2", "S12"): the
// label of an unnamed voice, never a person's name. "Speaker Dana" and "Speaker " are names.
bool is_generic_speaker_label(std::string_view label);

}  // namespace corvalune::store
