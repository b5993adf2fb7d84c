#pragma once
// The stand-in's embedding: a hashed bag of token ids, not a neural model. Shared by the search-core
// stand-in (its own embedding of chunks and queries) and the capture-service stand-in (the embed command
// for the stand-in model), so both give the same vector for the same token ids.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvalune::search_standin {

inline constexpr std::size_t kEmbeddingDimension = 768;
// The model_type of the stand-in model's config.json.
inline constexpr std::string_view kStandInModelType = "corvalune-standin-hashed-token-bag";
// Ids below this mark the frame (padding, end, begin, prompt markers) and carry no content.
inline constexpr std::uint64_t kFirstTermId = 6;

// Signed feature hashing of the content ids into kEmbeddingDimension components, L2-normalised. Without
// content ids the result is the unit vector on component 0.
std::vector<float> hashed_embedding(std::span<const std::uint64_t> token_ids);

}  // namespace corvalune::search_standin
