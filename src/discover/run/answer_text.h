#pragma once
// Small text operations that answer writing and answer verification share: sentences of an answer,
// evidence citations such as "[E1, E2]" taken out of it, its word count, a one-letter A/B verdict, the
// words that mark a number as approximate, a model reason cut to a fixed length, a field that may hold a
// list of texts or one text, and which passages literally contain a quote. Pure functions of their
// arguments (the key filters read the run's passages).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/run/evidence.h"

namespace corvalune::discover {

// Cut after ".", "!", "?" or a line feed that the end, white space or "[" follows; trimmed, empty dropped.
std::vector<std::string> split_sentences(std::string_view text);
// Citation groups ([E1], [e3 E4], [12]) dropped, white space collapsed, the space before closing
// punctuation dropped, and "\_" unescaped.
std::string strip_evidence_citations(std::string_view text);
// Drops each U+0020 directly before one of ! ) , . : ; ?
std::string tidy_punctuation_spacing(std::string_view text);
// Maximal runs of alphabetic characters after citation removal.
std::uint64_t count_words_without_citations(std::string_view text);
// The first word of the reply, ASCII punctuation stripped: exactly "A" yes, "B" no, else none.
std::optional<bool> read_letter_choice(std::string_view reply);
// One of the sixteen approximation words (about, circa, около, 约 …) is a word of the text.
bool mentions_approximation(std::string_view text);

// One JSON value as a list of texts: an array's strings (others dropped), a non-blank string as a
// one-element list, anything else empty.
std::vector<std::string> deserialize_string_list(const nlohmann::json& value);
// The word tokens of `needle` occur as one contiguous run among those of `haystack`.
bool token_sequence_within(std::string_view needle, std::string_view haystack);

// The passages' utterance texts, trimmed (or with the terms cut out), empty ones dropped, joined by line
// feeds.
std::string passage_plain_text(std::span<const EvidencePassage* const> passages,
                               std::span<const std::string> terms = {});
// The keys, in input order (repeats repeated), whose passage's normalised plain text contains the
// normalised quote as a substring; an empty quote matches nothing.
std::vector<std::string> keys_containing_quote(std::span<const std::string> keys,
                                               std::span<const EvidenceEntry> passages,
                                               std::span<const std::string> terms, std::string_view quote);
// The same without terms, passing over the keys in `skip`.
std::vector<std::string> new_keys_containing_quote(std::span<const std::string> keys,
                                                   std::span<const std::string> skip,
                                                   std::span<const EvidenceEntry> passages,
                                                   std::string_view quote);
// The recordings of the passages the keys name (unknown keys skipped).
std::set<std::int64_t> distinct_recordings_of_keys(std::span<const EvidenceEntry> passages,
                                                   std::span<const std::string> keys);

}  // namespace corvalune::discover
