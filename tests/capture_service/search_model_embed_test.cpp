// embed for the search-core stand-in's model: answered without a reply book, with the vectors the library
// computes itself, so vectors from the capture service and from the index agree.

#include <bit>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "standin_process/standin_process.h"
#include "search_core_standin/library.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;

// Floats per text. The reply holds all vectors in one flat array, so text t occupies positions t *
// 768 up to (t + 1) * 768.
constexpr std::size_t kDimension = 768;

class CaptureStandInSearchModel : public ::testing::Test {
 protected:
  // EXPECT is used because GoogleTest's fatal ASSERT macros need a void function. A failed start
  // therefore still returns, and callers must check the pointer before using it.
  std::unique_ptr<StandIn> start(std::map<std::string, std::string> environment = {}) {
    auto started = start_ready((dir_ / "data").string(), std::move(environment));
    EXPECT_TRUE(started.process && started.ready) << "the stand-in never became ready";
    return std::move(started.process);
  }

  std::vector<std::uint32_t> document_ids(sc::IndexHandle index, std::string_view text) {
    // Two calls: the first, with no buffer and capacity 0, only reports the count; the second
    // fills a vector of exactly that size.
    std::uint64_t size = 0;
    EXPECT_EQ(lib_.token_ids(index, text.data(), text.size(), false, nullptr, 0, &size), 0) << lib_.error();
    std::vector<std::uint32_t> ids(size);
    EXPECT_EQ(lib_.token_ids(index, text.data(), text.size(), false, ids.data(), ids.size(), &size), 0);
    return ids;
  }

  SearchCoreLibrary lib_{CORVALUNE_SEARCH_CORE_LIBRARY};
  TempDir dir_;
  const std::string model_dir_ = CORVALUNE_STANDIN_MODEL_DIR;
};

TEST_F(CaptureStandInSearchModel, EmbedsLikeTheLibraryForItsModel) {
  ASSERT_EQ(lib_.load_error(), "");
  auto* index = lib_.open_index(dir_ / "index", "test-descriptor", model_dir_);
  ASSERT_NE(index, nullptr) << lib_.error();
  // The library embeds these chunks itself.
  ASSERT_EQ(lib_.sync(index, "1",
                      {{"plan", "quarterly hiring plan", "", "", "", "quarterly hiring plan"},
                       {"menu", "lunch menu", "", "", "", "lunch menu"}}),
            0)
      << lib_.error();

  auto standin = start();
  ASSERT_TRUE(standin);
  // The capital Q differs from the synced chunk's text, yet the similarity check at the end still
  // expects a match. The empty token list must also produce a vector of its own.
  const Json token_ids = {document_ids(index, "Quarterly hiring plan"), document_ids(index, "lunch"),
                          Json::array()};
  standin->send_json(
      {{"command", "embed"}, {"id", "e1"}, {"model_dir", model_dir_}, {"token_ids", token_ids}});
  const auto result = standin->next("embed_result", id_is("e1"));
  ASSERT_TRUE(result) << standin->errors();
  EXPECT_EQ((*result)["dimensions"], kDimension);
  const auto vectors = embedding_floats(*result);
  // Fatal, because the loop below indexes all 2304 floats without further bounds checks.
  ASSERT_EQ(vectors.size(), 3 * kDimension);
  for (std::size_t text = 0; text < 3; ++text) {
    // Sums the squares without taking the root: a length of 1 has a square of 1, so unit length
    // can be tested directly. Double keeps the rounding of 768 additions well below the tolerance.
    double norm = 0;
    for (std::size_t i = 0; i < kDimension; ++i) {
      const float value = vectors[text * kDimension + i];
      ASSERT_TRUE(std::isfinite(value));
      norm += static_cast<double>(value) * value;
    }
    EXPECT_NEAR(norm, 1.0, 1e-5) << "text " << text;
  }

  // The first vector is the library's own vector of the "plan" chunk: similarity 1.
  std::vector<sc::HitRecord> hits(2);
  std::uint64_t count = 0;
  // Passing kDimension makes only the first 768 floats the query. The two hit slots match the two
  // synced chunks.
  ASSERT_EQ(lib_.semantic_with_vector(index, vectors.data(), kDimension, hits.data(), hits.size(), &count), 0)
      << lib_.error();
  // Must stop the test when nothing was found, since hits[0] would then be an unfilled record.
  ASSERT_GE(count, 1u);
  EXPECT_EQ(std::string(hits[0].chunk_id, hits[0].chunk_id_length), "plan");
  EXPECT_NEAR(hits[0].score, 1.0, 1e-5);
  lib_.close(index);
}

TEST_F(CaptureStandInSearchModel, OtherModelFoldersStillGetEmbedError) {
  std::filesystem::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "config.json") << R"({"model_type": "gemma3_text", "hidden_size": 768})";
  std::filesystem::create_directories(dir_ / "broken");
  std::ofstream(dir_ / "broken" / "config.json") << R"({"model_type": )";
  auto standin = start();
  ASSERT_TRUE(standin);
  const std::string folders[] = {(dir_ / "other").string(), (dir_ / "broken").string(),
                                 (dir_ / "missing").string(), ""};
  int n = 0;
  for (const auto& folder : folders) {
    // Ids run from e1 to e4, so each wait accepts only the answer to its own request.
    const std::string id = "e" + std::to_string(++n);
    standin->send_json(
        {{"command", "embed"}, {"id", id}, {"model_dir", folder}, {"token_ids", {{2, 4, 9, 1}}}});
    const auto answer = standin->next("embed_error", id_is(id));
    ASSERT_TRUE(answer) << folder;
    EXPECT_EQ((*answer)["text"], "No search model is available in the capture stand-in.");
  }
}

// Uses the same model folder as the first test, but with a reply book: four floats come back
// instead of 768.
TEST_F(CaptureStandInSearchModel, TheReplyBookStillDecides) {
  auto standin = start({{"CORVALUNE_CAPTURE_REPLIES", scenario_folder() + "/demo_replies.json"}});
  ASSERT_TRUE(standin);
  standin->send_json(
      {{"command", "embed"}, {"id", "b1"}, {"model_dir", model_dir_}, {"token_ids", {{101, 2023, 102}}}});
  const auto result = standin->next("embed_result", id_is("b1"));
  ASSERT_TRUE(result);
  // Exact comparison works because these four values have exact binary representations.
  EXPECT_EQ(embedding_floats(*result), (std::vector<float>{0.5f, -1.0f, 2.0f, 0.25f}));
}

}  // namespace
}  // namespace corvalune::testing
