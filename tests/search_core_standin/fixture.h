#pragma once
// A test with the built search-core stand-in loaded and a temporary folder for its indexes.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search_core_standin/library.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

inline constexpr std::string_view kDescriptor = "corvalune-hybrid-v3;test=one";

class SearchCoreStandIn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(lib_.load_error(), ""); }
  void TearDown() override {
    for (auto* index : open_) lib_.close(index);
  }

  // Opens the index folder of the test (closed when the test ends); fails the test when it cannot.
  sc::IndexHandle open(bool* fresh = nullptr, std::string_view descriptor = kDescriptor) {
    auto* index = lib_.open_index(folder(), descriptor, model_dir(), fresh);
    EXPECT_NE(index, nullptr) << lib_.error();
    if (index != nullptr) open_.push_back(index);
    return index;
  }
  void close(sc::IndexHandle index) {
    std::erase(open_, index);
    lib_.close(index);
  }

  std::filesystem::path folder() const { return dir_ / "search-index"; }
  static std::filesystem::path model_dir() { return CORVALUNE_STANDIN_MODEL_DIR; }

  std::vector<std::string> ids(const std::vector<FoundHit>& hits) const {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.chunk_id);
    return out;
  }

  SearchCoreLibrary lib_{CORVALUNE_SEARCH_CORE_LIBRARY};
  TempDir dir_;
  std::vector<sc::IndexHandle> open_;
};

// A chunk with this spoken text and the other fields given; like the application's chunks, its embedding
// text is the title, a line feed and the text (the text alone without a title).
inline ChunkTexts chunk(std::string id, std::string text, std::string title = "", std::string speakers = "",
                        std::string participants = "") {
  ChunkTexts out{std::move(id), text, std::move(speakers), std::move(title), std::move(participants), ""};
  out.embedding_text = out.title.empty() ? text : out.title + "\n" + text;
  return out;
}

}  // namespace corvalune::testing
