#pragma once
// Recordings found from what is known about them rather than from what was said in them: a meeting
// named in its title, a customer mentioned only in its saved summary, an attendee who was invited but
// never spoke. Scope resolution takes the metadata matches of a question as the recordings it may
// target; retrieval nominates recordings by them and by their entity words.
//
// Every lookup reads the store directly (one statement per stage, the lock held only while its rows are
// read) and returns recording ids; none calls the model.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

using TokenSet = std::unordered_set<std::string>;

// Title, summary and attendee matches of the question's words that transcript search never found spoken
// (no word left, a search worker that is not running or still indexing: no match).
Result<std::vector<std::int64_t>> entity_matches_for_question(store::StoreHandle& store,
                                                              std::span<const std::string> words);
// Up to 5 title matches by score, then up to 5 summary matches, then every attendee match.
Result<std::vector<std::int64_t>> match_recording_titles(store::StoreHandle& store,
                                                         std::span<const std::string> words);
// The recordings whose title, summary, speakers and invited attendees hold every entity word, ascending.
// `subject_fixation` is the run's switch: with it on, a Cyrillic token also matches its Latin spelling.
Result<std::vector<std::int64_t>> entity_recordings(store::StoreHandle& store, std::span<const std::string> words,
                                                    bool subject_fixation);

// The tokens of a calendar_participants value (a JSON array of texts; anything else gives none): each
// entry split at white space, each piece cut before its first "@" (an address gives its local part only).
TokenSet participant_name_tokens(std::string_view calendar_participants);
// Every term is a token or, with `subject_fixation`, the Latin spelling of a token.
bool entity_terms_matched(std::span<const std::string> terms, const TokenSet& tokens, bool subject_fixation);
// Trimmed, lower-cased words of more than 2 characters that are not generic words of an invitation.
std::vector<std::string> name_terms(std::span<const std::string> words);

// The errors of reading one recording's transcript for the entity check.
std::string entity_read_error(std::string_view error);
std::string entity_collect_error(std::string_view error);

}  // namespace corvalune::discover
