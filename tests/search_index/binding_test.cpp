// Finding, binding and opening the search core, and the checks on what it hands back.

#include "search/core/binding.h"

#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "search/core/descriptor.h"
#include "search/index/queries.h"
#include "search_index/index_fixture.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;
using search::core::HitRecord;

TEST(SearchCoreBinding, FindsTheLibraryBesideTheProgramAndSaysWhereItLooked) {
  TempDir temp;
  // Only the folder is created, never the program itself, because the search works from the path
  // alone.
  const fs::path program = temp.path() / "bin" / "corvalune";
  fs::create_directories(program.parent_path());
  auto missing = search::core::find_library_for(program);
  ASSERT_FALSE(missing);
  // The message lists the candidates in order: the program's own folder first, then Frameworks
  // beside that folder.
  EXPECT_EQ(missing.error().text(),
            fmt::format("SearchCore library is missing; searched {}, {}",
                        (program.parent_path() / "libcorvalune_search_core.so").string(),
                        (temp.path() / "Frameworks" / "libcorvalune_search_core.so").string()));
  // A bare name has no parent folder to search from, so the list of places stays empty.
  EXPECT_EQ(search::core::find_library_for("corvalune").error().text(),
            "SearchCore library is missing; searched ");

  // An empty file is enough to be found, since finding does not load the library. A broken one
  // would only show up when it is opened.
  std::ofstream(program.parent_path() / "libcorvalune_search_core.so") << "";
  EXPECT_EQ(*search::core::find_library_for(program), program.parent_path() / "libcorvalune_search_core.so");
}

TEST(SearchCoreBinding, RefusesAnotherInterfaceVersion) {
  TempDir temp;
  search::embedding::Embedder embedder;
  // Only the model part of the setup is used; the library is swapped for one that reports version
  // 13.
  auto bound = search::core::load_and_open(CORVALUNE_FAKE_CORE_V13, standin_setup(embedder).model, temp.path());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "SearchCore API version 13 is incompatible with host version 14");
}

TEST(SearchCoreBinding, OpensTheStandInFreshThenPublished) {
  TempDir temp;
  search::embedding::Embedder embedder;
  const auto setup = standin_setup(embedder);
  {
    // The inner scope destroys this core before the same folder is opened again below.
    auto core = search::core::load_and_open(setup.library, setup.model, temp.path() / "search-index");
    ASSERT_TRUE(core) << core.error();
    EXPECT_TRUE(core->fresh);
    EXPECT_TRUE(core->has_vector_functions());
    // Marking the index ready, where 0 means success, is what makes the second open report it as
    // not fresh.
    ASSERT_EQ(core->mark_ready(core->index), 0);
  }
  auto again = search::core::load_and_open(setup.library, setup.model, temp.path() / "search-index");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->fresh);

  // 0xFF can never occur in UTF-8, so the path is refused, and the message carries the raw byte
  // unchanged.
  auto bad_path = search::core::load_and_open(setup.library, {fs::path("/tmp/\xff"), setup.model.tokenizer},
                                             temp.path() / "other");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().text(), "search path is not valid UTF-8: /tmp/\xff");
}

TEST(SearchCoreBinding, NativeErrorWithoutLibraryText) {
  EXPECT_EQ(search::core::native_error("commit transcript session", nullptr),
            "commit transcript session: unknown native failure");
  // The pointer is valid but the length is 0. The length decides, so "ignored" must not appear and
  // the fallback text is used.
  auto empty = []() { return search::core::StringView{"ignored", 0}; };
  EXPECT_EQ(search::core::native_error("analyze transcript text", empty), "analyze transcript text: unknown native failure");
}

TEST(SearchCoreBinding, DescriptorHasItsFixedShape) {
  const std::string_view descriptor = search::core::index_descriptor();
  EXPECT_EQ(descriptor.size(), search::core::kDescriptorLength);
  EXPECT_EQ(search::core::embedding_identity().size(), search::core::kEmbeddingIdentityLength);
  // The embedding identity is part of the descriptor, so changing the identity alone also changes
  // the descriptor.
  EXPECT_NE(descriptor.find(search::core::embedding_identity()), std::string_view::npos);
}

TEST(HitDecoding, ChecksEveryRecord) {
  // 13 bytes long, which is the length given in the records below.
  const char* id = "v1:1:00000:ab";
  struct Case {
    const char* name;
    // Written as id pointer, id length, score and kind. Kind 0 passes as known and 1 is semantic,
    // while 7 is refused.
    HitRecord record;
    std::string error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"null id with a length", {nullptr, 3, 1.0f, 0}, "SearchCore returned a null chunk ID"},
      {"empty id", {id, 0, 1.0f, 0}, "SearchCore returned an invalid ranked chunk"},
      {"NaN score", {id, 13, nan, 0}, "SearchCore returned an invalid ranked chunk"},
      {"unknown kind", {id, 13, 1.0f, 7}, "SearchCore returned an unknown match kind: 7"},
      {"non-UTF-8 id", {"\xff", 1, 1.0f, 0}, "SearchCore returned a non-UTF-8 chunk ID: invalid utf-8 sequence"},
  };
  for (const Case& item : cases) {
    // A good record goes first, so the decoder has to look beyond it, and one bad record must fail
    // the whole result.
    const std::vector<HitRecord> buffer = {{id, 13, 2.0f, 1}, item.record};
    auto decoded = search::index::decode_hits(buffer, 2, 2);
    ASSERT_FALSE(decoded) << item.name;
    EXPECT_EQ(decoded.error().text(), item.error) << item.name;
  }
  // The claimed count exceeds the buffer by one. It has to be refused before any record is read,
  // as reading 1001 would run past the end. The blank records would otherwise fail with a
  // different error.
  auto overflow = search::index::decode_hits(std::vector<HitRecord>(1000), 1001, 1000);
  EXPECT_EQ(overflow.error().text(), "SearchCore returned 1001 results into a 1000-result buffer");

  auto fine = search::index::decode_hits({{id, 13, 2.5f, 1}}, 1, 1);
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, (std::vector<search::index::SearchHit>{{id, 2.5f, search::index::SearchHit::Kind::semantic}}));
}

}  // namespace
}  // namespace corvalune::testing
