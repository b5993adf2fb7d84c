#pragma once
// The labels the speaker separation gives a voice before anyone names it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::store {

// "Speaker " or "S" followed by ASCII digits and nothing else, case as written ("Speaker 2", "S12"): the
// label of an unnamed voice, never a person's name. "Speaker Dana" and "Speaker " are names.
bool is_generic_speaker_label(std::string_view label);

// The number a generic label carries ("Speaker 12" and "S12" give 12, "S07" gives 7); none for any other
// label or for a number too large to hold.
std::optional<std::uint64_t> generic_speaker_number(std::string_view label);

// "S0" followed by one or more digits: a label that only means something within one completed paragraph.
bool is_paragraph_local_label(std::string_view label);

// How a generic label reads to a person: "S3" reads as "Speaker 3"; every other label as written.
std::string generic_speaker_display_name(std::string_view label);

}  // namespace corvalune::store
