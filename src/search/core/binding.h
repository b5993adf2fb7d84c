#pragma once
// The search core: the outside library that keeps the lexical and dense index over saved transcripts.
//
// The application never links it. It finds the file, loads it at run time, binds its C functions by
// name, checks the interface version and opens one index folder with the index descriptor. A binding
// belongs to exactly one thread (the index worker, or the probe process) and is never shared.
//
// Conventions of the C interface: text crosses as (pointer, byte length), UTF-8, not NUL-terminated;
// text passed in is borrowed for the call only; text passed out (chunk ids, the error text) is owned by
// the library and copied at once. Counts are 64-bit; a status of 0 is success, anything else a failure
// whose text `corvalune_search_last_error` then holds. Output arrays are zero-filled by the caller with a
// stated capacity; variable-size outputs take a sizing call (null buffer, capacity 0) and a filling call.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::search::core {

inline constexpr std::int32_t kApiVersion = 14;
inline constexpr std::string_view kLibraryFileName = "libcorvalune_search_core.so";

// --- C records (little-endian, natural alignment) ---

struct StringView {
  const char* data = nullptr;
  std::uint64_t length = 0;
};
static_assert(sizeof(StringView) == 16);

struct HitRecord {
  const char* chunk_id = nullptr;
  std::uint64_t chunk_id_length = 0;
  float score = 0.0f;  // must be finite
  std::int32_t kind = 0;  // 0 lexical, 1 semantic
};
static_assert(sizeof(HitRecord) == 24);

// Six views in this order: chunk id, chunk text, speakers, title, participants, embedding text.
struct ChunkRecord {
  StringView chunk_id;
  StringView text;
  StringView speakers;
  StringView title;
  StringView participants;
  StringView embedding_text;
};
static_assert(sizeof(ChunkRecord) == 96);

struct HighlightSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
static_assert(sizeof(HighlightSpan) == 8);

// --- The twenty entries, in binding order ---

using IndexHandle = void*;
using ApiVersionFn = std::int32_t (*)();
using OpenFn = IndexHandle (*)(const char* index_dir, std::uint64_t index_dir_length, const char* descriptor,
                               std::uint64_t descriptor_length, const char* model_dir,
                               std::uint64_t model_dir_length, const char* tokenizer,
                               std::uint64_t tokenizer_length, std::int32_t* fresh);
using SyncSessionFn = std::int32_t (*)(IndexHandle, const char* key, std::uint64_t key_length,
                                       const ChunkRecord* chunks, std::uint64_t chunk_count);
using QueryFn = std::int32_t (*)(IndexHandle, const char* query, std::uint64_t query_length, HitRecord* hits,
                                 std::uint64_t capacity, std::uint64_t* count);
using LexicalScopedFn = std::int32_t (*)(IndexHandle, const char* query, std::uint64_t query_length,
                                         const StringView* scope, std::uint64_t scope_count, HitRecord* hits,
                                         std::uint64_t capacity, std::uint64_t* count);
using SemanticFn = QueryFn;
using AnalyzeFn = std::int32_t (*)(const char* text, std::uint64_t text_length, std::uint8_t* buffer,
                                   std::uint64_t capacity, std::uint64_t* count);
using HighlightFn = std::int32_t (*)(const char* text, std::uint64_t text_length, const char* query,
                                     std::uint64_t query_length, HighlightSpan* spans, std::uint64_t capacity,
                                     std::uint64_t* count);
using EmbeddingDimensionFn = std::uint64_t (*)();
using EmbedTextsFn = void (*)();  // bound, never called
using DocumentCountFn = std::uint64_t (*)(IndexHandle);
using TermCountFn = std::uint64_t (*)(IndexHandle, const char* term, std::uint64_t term_length);
using MarkReadyFn = std::int32_t (*)(IndexHandle);
using CloseFn = void (*)(IndexHandle);
using LastErrorFn = StringView (*)();
using SyncWithEmbeddingsFn = std::int32_t (*)(IndexHandle, const char* key, std::uint64_t key_length,
                                              const ChunkRecord* chunks, std::uint64_t chunk_count,
                                              const float* vectors, std::uint64_t float_count);
using QueryWithVectorFn = std::int32_t (*)(IndexHandle, const char* query, std::uint64_t query_length,
                                           const float* vector, std::uint64_t float_count, HitRecord* hits,
                                           std::uint64_t capacity, std::uint64_t* count);
using SemanticWithVectorFn = std::int32_t (*)(IndexHandle, const float* vector, std::uint64_t float_count,
                                              HitRecord* hits, std::uint64_t capacity, std::uint64_t* count);
using TokenIdsFn = std::int32_t (*)(IndexHandle, const char* text, std::uint64_t text_length, bool is_query,
                                    std::uint32_t* ids, std::uint64_t capacity, std::uint64_t* count);

// The bound library with its open index. Move-only; dropping it closes the index, then the library.
class SearchCoreApi {
 public:
  SearchCoreApi() = default;
  SearchCoreApi(SearchCoreApi&& other) noexcept;
  SearchCoreApi& operator=(SearchCoreApi&& other) noexcept;
  SearchCoreApi(const SearchCoreApi&) = delete;
  SearchCoreApi& operator=(const SearchCoreApi&) = delete;
  ~SearchCoreApi();

  // Entries 1 to 16: never null once bound.
  ApiVersionFn api_version = nullptr;
  OpenFn open = nullptr;
  SyncSessionFn sync_session = nullptr;
  QueryFn query = nullptr;
  LexicalScopedFn lexical_scoped = nullptr;
  SemanticFn semantic = nullptr;
  AnalyzeFn analyze = nullptr;
  HighlightFn highlight = nullptr;
  EmbeddingDimensionFn embedding_dimension = nullptr;
  EmbedTextsFn embed_texts = nullptr;
  DocumentCountFn document_count = nullptr;
  TermCountFn term_count = nullptr;
  TermCountFn term_count_spoken = nullptr;
  MarkReadyFn mark_ready = nullptr;
  CloseFn close = nullptr;
  LastErrorFn last_error = nullptr;
  // Entries 17 to 20: may be null.
  SyncWithEmbeddingsFn sync_session_with_embeddings = nullptr;
  QueryWithVectorFn query_with_vector = nullptr;
  SemanticWithVectorFn semantic_with_vector = nullptr;
  TokenIdsFn token_ids = nullptr;

  void* library = nullptr;
  IndexHandle index = nullptr;
  // True when the open created or reset the index. The worker reuses it as its publish-pending flag.
  bool fresh = false;

  // The three optional vector entries the queries need to embed queries themselves.
  bool has_vector_functions() const {
    return query_with_vector != nullptr && semantic_with_vector != nullptr && token_ids != nullptr;
  }

  // "{context}: {library error}" for the call that just failed on this thread.
  std::string error(std::string_view context) const;

 private:
  void release();
};

// The embedding model files the index is opened with.
struct ModelPaths {
  std::filesystem::path model_dir;
  std::filesystem::path tokenizer;
};

// Where the library is installed: beside the running executable (the build and install layout), then in
// `Frameworks` beside the executable's folder (a bundle-style layout).
Result<std::filesystem::path> find_library();
// The same search for a given executable path.
Result<std::filesystem::path> find_library_for(const std::filesystem::path& executable);

// Loads and binds the library, checks its version and opens the index folder with the descriptor.
// Nothing stays loaded after a failure.
Result<SearchCoreApi> load_and_open(const std::filesystem::path& library, const ModelPaths& model,
                                    const std::filesystem::path& index_dir);

// "{context}: {text}" with the library's last error text (invalid UTF-8 replaced), or "unknown native
// failure" when it gives none.
std::string native_error(std::string_view context, LastErrorFn last_error);

}  // namespace corvalune::search::core
