#pragma once
// The keys by which the history merge recognises saved records and rewrites references between
// them: the transcript digest of a recording, and the id maps from the file to the store.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "history_transfer/history_file/values.h"

namespace corvalune::store::transfer {

// Ids of records in the history file mapped to the ids of the same records in the store.
using IdRemap = std::unordered_map<std::int64_t, std::int64_t>;

// The four values of an utterance that identify a transcript.
struct DigestInput {
  std::string stable_id;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// Takes the digest values from cells: a value of another storage class counts as empty text or 0.
DigestInput digest_input(const Value& stable_id, const Value& text, const Value& start_ms,
                         const Value& end_ms);

// SHA-256 over the utterances ordered by stable id (byte order, stable): for each, the stable id's
// byte length (u64 little-endian) and bytes, the text's byte length and bytes, then start and end
// (i64 little-endian). 64 lowercase hexadecimal characters; no utterances hash the empty input.
std::string utterance_digest(std::vector<DigestInput> utterances);

// A JSON array of recording ids rewritten through the map: ids without an entry are dropped, the
// order is kept. Anything but text holding an array of integers counts as the empty array.
std::string remap_id_list(const Value& value, const IdRemap& recording_map);

}  // namespace corvalune::store::transfer
