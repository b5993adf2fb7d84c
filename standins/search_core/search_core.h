#pragma once
// The C interface of the search-core stand-in (libcorvalune_search_core.so), version 14.
//
// Text crosses as (pointer, byte length), UTF-8, never NUL-terminated. Text passed in is borrowed for the
// call; text passed out (chunk ids in hit records, the error text) belongs to the library and stays valid
// until the next call on the same thread. A status of 0 is success; after any other status
// corvalune_search_last_error() holds the reason. Variable-size outputs (analyzed terms, highlight spans,
// token ids) take a sizing call with a null buffer and capacity 0, then a filling call.

#include <cstdint>

#define CORVALUNE_SEARCH_EXPORT __attribute__((visibility("default")))

extern "C" {

struct corvalune_search_string {
  const char* data;
  std::uint64_t length;
};

struct corvalune_search_hit {
  const char* chunk_id;
  std::uint64_t chunk_id_length;
  float score;        // higher is better, always finite
  std::int32_t kind;  // 0 lexical, 1 semantic
};

// One chunk of a recording: id, spoken text, speakers, title, participants, and the text to embed.
struct corvalune_search_chunk {
  corvalune_search_string chunk_id;
  corvalune_search_string text;
  corvalune_search_string speakers;
  corvalune_search_string title;
  corvalune_search_string participants;
  corvalune_search_string embedding_text;
};

// A highlighted range of a text, in bytes, end exclusive.
struct corvalune_search_span {
  std::uint32_t start;
  std::uint32_t end;
};

struct corvalune_search_index;

CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_api_version();
CORVALUNE_SEARCH_EXPORT corvalune_search_index* corvalune_search_open(
    const char* index_dir, std::uint64_t index_dir_length, const char* descriptor,
    std::uint64_t descriptor_length, const char* model_dir, std::uint64_t model_dir_length,
    const char* tokenizer, std::uint64_t tokenizer_length, std::int32_t* fresh);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_sync_session(corvalune_search_index* index,
                                                                   const char* key, std::uint64_t key_length,
                                                                   const corvalune_search_chunk* chunks,
                                                                   std::uint64_t chunk_count);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_query(corvalune_search_index* index, const char* query,
                                                            std::uint64_t query_length,
                                                            corvalune_search_hit* hits,
                                                            std::uint64_t capacity, std::uint64_t* count);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_lexical_scoped(
    corvalune_search_index* index, const char* query, std::uint64_t query_length,
    const corvalune_search_string* scope, std::uint64_t scope_count, corvalune_search_hit* hits,
    std::uint64_t capacity, std::uint64_t* count);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_semantic(corvalune_search_index* index,
                                                               const char* query, std::uint64_t query_length,
                                                               corvalune_search_hit* hits,
                                                               std::uint64_t capacity, std::uint64_t* count);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_analyze(const char* text, std::uint64_t text_length,
                                                              std::uint8_t* buffer, std::uint64_t capacity,
                                                              std::uint64_t* count);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_highlight(const char* text, std::uint64_t text_length,
                                                                const char* query, std::uint64_t query_length,
                                                                corvalune_search_span* spans,
                                                                std::uint64_t capacity, std::uint64_t* count);
CORVALUNE_SEARCH_EXPORT std::uint64_t corvalune_search_embedding_dimension();
CORVALUNE_SEARCH_EXPORT void corvalune_search_embed_texts();
CORVALUNE_SEARCH_EXPORT std::uint64_t corvalune_search_document_count(corvalune_search_index* index);
CORVALUNE_SEARCH_EXPORT std::uint64_t corvalune_search_term_count(corvalune_search_index* index,
                                                                  const char* term,
                                                                  std::uint64_t term_length);
CORVALUNE_SEARCH_EXPORT std::uint64_t corvalune_search_term_count_spoken(corvalune_search_index* index,
                                                                         const char* term,
                                                                         std::uint64_t term_length);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_mark_ready(corvalune_search_index* index);
CORVALUNE_SEARCH_EXPORT void corvalune_search_close(corvalune_search_index* index);
CORVALUNE_SEARCH_EXPORT corvalune_search_string corvalune_search_last_error();
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_sync_session_with_embeddings(
    corvalune_search_index* index, const char* key, std::uint64_t key_length,
    const corvalune_search_chunk* chunks, std::uint64_t chunk_count, const float* vectors,
    std::uint64_t float_count);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_query_with_vector(
    corvalune_search_index* index, const char* query, std::uint64_t query_length, const float* vector,
    std::uint64_t float_count, corvalune_search_hit* hits, std::uint64_t capacity, std::uint64_t* count);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_semantic_with_vector(
    corvalune_search_index* index, const float* vector, std::uint64_t float_count, corvalune_search_hit* hits,
    std::uint64_t capacity, std::uint64_t* count);
CORVALUNE_SEARCH_EXPORT std::int32_t corvalune_search_token_ids(corvalune_search_index* index,
                                                                const char* text, std::uint64_t text_length,
                                                                bool is_query, std::uint32_t* ids,
                                                                std::uint64_t capacity, std::uint64_t* count);

}  // extern "C"
