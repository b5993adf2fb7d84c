// Embeddings through the real capture-service stand-in: the command sink that the capture service's
// registration installs writes embed and embed_cancel to the process, and the output reader brings the
// answers back.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/embedding/embed.h"
#include "sidecar/component.h"
#include "sidecar/sidecar_fixture.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

using namespace std::chrono_literals;

class CaptureServiceEmbedding : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    app_.embedder.publish_model_dir(temp_.path() / "search-model");
  }

  void use_reply_book(const std::string& book) {
    const auto path = temp_ / "replies.json";
    std::ofstream(path) << book;
    app_.environment.set("CORVALUNE_CAPTURE_REPLIES", path.c_str());
  }
};

TEST_F(CaptureServiceEmbedding, VectorsComeBackFromTheServiceInInputOrder) {
  use_reply_book(R"({"embed":{"dimensions":2,"vectors":[{"token_ids":[5,6],"vector":[0.5,0.25]},
                                                         {"token_ids":[7],"vector":[-1,2]}]}})");
  EXPECT_EQ(app_.embedder.embed({{5, 6}}, 2, 10s),
            Result<std::vector<float>>(fail(uncoded, "The capture service is not running.")));
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(app_.embedder.embed({{7}, {5, 6}}, 2, 10s),
            Result<std::vector<float>>(std::vector<float>{-1, 2, 0.5f, 0.25f}));
}

TEST_F(CaptureServiceEmbedding, AServiceErrorIsPassedOn) {
  use_reply_book(R"({"embed":{"dimensions":2,"error":"Scripted embedding failure."}})");
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(app_.embedder.embed({{1}}, 2, 10s),
            Result<std::vector<float>>(fail(uncoded, "Scripted embedding failure.")));
}

TEST_F(CaptureServiceEmbedding, ASlowAnswerTimesOutAndNothingReachesTheServiceAfterExit) {
  // The stand-in plays delays twenty times faster: 40 s of script is 2 s of waiting.
  use_reply_book(R"({"embed":{"dimensions":1,"after_ms":40000}})");
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(app_.embedder.embed({{1}}, 1, 1s),
            Result<std::vector<float>>(fail(uncoded, "The capture service did not embed in time.")));
  // After exit the sink is gone with the process.
  sidecar::stop_capture_service_for_exit(view_of<sidecar::kServicesModule>(app_).capture);
  EXPECT_EQ(app_.embedder.embed({{1}}, 1, 1s),
            Result<std::vector<float>>(fail(uncoded, "The capture service is not running.")));
}

}  // namespace
}  // namespace corvalune::testing
