// A search-core library that binds but reports another interface version, for the binding's checks.
#include <cstdint>

extern "C" {
// Returned by value across the C boundary, so the field order and the 64-bit length are part of
// the binary interface.
struct FakeView {
  const char* data;
  std::uint64_t length;
};
// Keeps these symbols exported even when the library is built with hidden visibility; together
// with C linkage, that lets them be looked up by their plain names.
#define EXPORT __attribute__((visibility("default")))
// The number comes from a build definition, so this source does not compile without one.
EXPORT std::int32_t corvalune_search_api_version() { return FAKE_API_VERSION; }
EXPORT void* corvalune_search_open() { return nullptr; }
EXPORT std::int32_t corvalune_search_sync_session() { return 1; }
EXPORT std::int32_t corvalune_search_query() { return 1; }
EXPORT std::int32_t corvalune_search_lexical_scoped() { return 1; }
EXPORT std::int32_t corvalune_search_semantic() { return 1; }
EXPORT std::int32_t corvalune_search_analyze() { return 1; }
EXPORT std::int32_t corvalune_search_highlight() { return 1; }
EXPORT std::uint64_t corvalune_search_embedding_dimension() { return 768; }
EXPORT void corvalune_search_embed_texts() {}
EXPORT std::uint64_t corvalune_search_document_count() { return 0; }
EXPORT std::uint64_t corvalune_search_term_count() { return 0; }
EXPORT std::uint64_t corvalune_search_term_count_spoken() { return 0; }
EXPORT std::int32_t corvalune_search_mark_ready() { return 1; }
EXPORT void corvalune_search_close() {}
// An empty view: length 0 with a null pointer, so there are no bytes to read.
EXPORT FakeView corvalune_search_last_error() { return {nullptr, 0}; }
}
