/*
 * Builds two identity strings from fixed constants and the model digests supplied by the build.
 * The embedding identity is one run of key=value fields, and the descriptor embeds that run whole
 * between its engine and query settings, so a change to the embedding side alters both. Each
 * string is built once on first use and then handed out as a view.
 */
#include "search/core/descriptor.h"

#include <string>

// The model digests and revision come from the build, which computes them from the model files it ships.
#ifndef CORVALUNE_SEARCH_MODEL_CONFIG_SHA256
#error "the build defines the pinned search model digests"
#endif

namespace corvalune::search::core {
namespace {

// The engine build the index format comes from and the tokenizer library build: fixed with the engine.
constexpr std::string_view kEngineRevision = "5f0c3a9e2b7d41c8a6e9f1d3b5c7a9e1f3d5b7c9";
constexpr std::string_view kSourceModelRevision = "c5f2f3e4d9b8a7c6b5a4f3e2d1c0b9a8f7e6d5c4";
constexpr std::string_view kTokenizerRuntime =
    "9a1c3e5f7b9d1f3a5c7e9b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a";

// The order of the files matters: build_embedding_identity reads config, weights and tokenizer
// digests by position 0, 1 and 2.
constexpr PinnedModel kModel{"Mendoliss/EmbeddingGemma-300M-MLX-8bit",
                             CORVALUNE_SEARCH_MODEL_REVISION,
                             {{{"config.json", CORVALUNE_SEARCH_MODEL_CONFIG_SHA256},
                               {"model.safetensors", CORVALUNE_SEARCH_MODEL_WEIGHTS_SHA256},
                               {"tokenizer.model", CORVALUNE_SEARCH_MODEL_TOKENIZER_SHA256}}}};

// Every field here ends with ";", including the last, so build_descriptor can append its next
// field directly.
std::string build_embedding_identity() {
  std::string text;
  // For example, key "embedding" with value "full-768,l2-normalized" appends
  // "embedding=full-768,l2-normalized;".
  auto field = [&](std::string_view key, std::string_view value) {
    text.append(key).append("=").append(value).append(";");
  };
  field("embedding-model", "google/embeddinggemma-300m");
  field("embedding-source", kSourceModelRevision);
  field("mlx-repo", kModel.repository);
  field("mlx-revision", kModel.revision);
  field("mlx-config", kModel.files[0].sha256);
  field("mlx-weights", kModel.files[1].sha256);
  field("tokenizer", kModel.files[2].sha256);
  // The joined temporary string lives until the call ends, long enough for the view parameter.
  field("runtime", std::string("mlx-8bit-group64,bidirectional-window-257,sentencepiece-0.2.2@") +
                       std::string(kTokenizerRuntime));
  field("tokenization", "bos-2,eos-1,max-512,tail-truncate");
  field("prompts", "query-search-result-v1,document-title-none-v1");
  field("embedding", "full-768,l2-normalized");
  return text;
}

// The result is sensitive to every byte: reordering fields or changing a separator gives a
// different identity, just as a changed setting does.
std::string build_descriptor() {
  std::string text = "corvalune-hybrid-v3;";
  text.append("serenedb=").append(kEngineRevision).append(";");
  text.append("iresearch-format=1_5simd;");
  text.append(
      "analyzer=script-routed-v1,nfc,accent-fold,cjk-bigrams,stem-ru-el-ar-hi,"
      "stem-latin-en-it-de-fr-es-pt-nl-sv-da-nb-ca-ro;");
  text.append(build_embedding_identity());
  text.append("dense=iresearch-ivf-cosine,quant=none,posting=1024,sample=0.2,nprobe=exhaustive;");
  text.append("utterance-vectors=full-768,l2-normalized;");
  text.append("query=bm25-and-v1,tiered-dense-fallback,lexical-sufficiency=5,semantic-cap=10;");
  text.append(
      "chunker=turn-v1,target=110,max=160,overlap=25,speaker-field-boost=0.15,title-field-boost=1.2,"
      "participant-field-boost=0.10,embed-title-v1;");
  // The last field carries no ";", unlike those before it.
  text.append("native-schema=4");
  return text;
}

}  // namespace

const PinnedModel& pinned_model() {
  return kModel;
}

std::string_view index_descriptor() {
  // A function-local static is initialized once, even with concurrent first callers, and lasts
  // until program exit, so the returned view stays valid.
  static const std::string descriptor = build_descriptor();
  return descriptor;
}

std::string_view embedding_identity() {
  static const std::string identity = build_embedding_identity();
  return identity;
}

}  // namespace corvalune::search::core
