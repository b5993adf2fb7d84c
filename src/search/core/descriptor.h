#pragma once
// The index descriptor: the identity text that pins every choice the derived search index depends on
// (engine, analyzer, embedding model and its files, tokenization, chunker, query policy). The search
// core resets an index whose stored identity differs, so any change here rebuilds the index.

#include <array>
#include <string_view>

namespace corvalune::search::core {

// One file of the search embedding model with its SHA-256 (64 lowercase hexadecimal digits).
struct PinnedFile {
  std::string_view name;
  std::string_view sha256;
};

// The search embedding model as the build pins it: the repository, its revision (40 lowercase
// hexadecimal digits, also the name of the installed model folder) and its three files in download order.
struct PinnedModel {
  std::string_view repository;
  std::string_view revision;
  std::array<PinnedFile, 3> files;  // config.json, model.safetensors, tokenizer.model
};

inline constexpr std::size_t kDescriptorLength = 1264;
inline constexpr std::size_t kEmbeddingIdentityLength = 700;

const PinnedModel& pinned_model();

// The twenty fields joined with ";" (1264 bytes).
std::string_view index_descriptor();

// The descriptor's embedding fields, from "embedding-model=" through the ";" after "embedding=…" (700
// bytes). Vectors are keyed by digests over this text, so a change of model, tokenizer, prompts or
// vector shape invalidates every stored vector.
std::string_view embedding_identity();

}  // namespace corvalune::search::core
