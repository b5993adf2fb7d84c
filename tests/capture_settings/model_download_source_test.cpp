// The model download source: its two commands over a real settings row and the address comparison.

#include "model_download_source/model_download_source.h"

#include <gtest/gtest.h>

#include "capture_settings/capture_settings_fixture.h"

namespace corvalune::model_download_source {
namespace {

// Trailing slashes are ignored however many there are, so three equal one and an empty address
// equals `/`. A path still counts, and so does letter case, even in the host name.
TEST(ModelDownloadSource, AddressesCompareWithoutTrailingSlashes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const auto& c : {Case{"https://hf-mirror.com", "https://hf-mirror.com/", true},
                        Case{"https://hf-mirror.com///", "https://hf-mirror.com/", true}, Case{"", "/", true},
                        Case{"https://hf-mirror.com/models", "https://hf-mirror.com", false},
                        Case{"https://huggingface.co", "https://hf-mirror.com", false},
                        Case{"https://HF-mirror.com", "https://hf-mirror.com", false}}) {
    EXPECT_EQ(same_endpoint(c.a, c.b), c.same) << c.a << " | " << c.b;
  }
  // The two built-in addresses must be https and have no slash at the end. The comparison above
  // would hide such a slash, so it is checked here on the text itself.
  for (const auto address : {kHuggingFaceEndpoint, kChinaMirrorEndpoint}) {
    EXPECT_TRUE(address.starts_with("https://")) << address;
    EXPECT_FALSE(address.ends_with("/")) << address;
  }
}

}  // namespace
}  // namespace corvalune::model_download_source

namespace corvalune::testing {
namespace {

using model_download_source::ModelDownloadSourceState;

// The replies are compared as whole strings, so member order and spacing matter as well as the
// values.
constexpr const char* kHubReply = R"({"source":"hugging-face","chinaMirrorAvailable":true})";
constexpr const char* kMirrorReply = R"({"source":"china-mirror","chinaMirrorAvailable":true})";

class ModelDownloadSourceCommands : public CaptureSettingsFixture {
 protected:
  // Reads the address from the running app's state, not from a command reply, so a test can see
  // that both changed together. Without a state it records a failure and returns an empty string,
  // which matches neither built-in address.
  std::string endpoint() {
    auto state = app_->app().download_source.get();
    // An `ASSERT_` macro returns without a value and cannot be used in a function that returns a
    // string; hence the check here and the fallback below.
    EXPECT_TRUE(state);
    return state ? state->endpoint().value() : "";
  }
};

TEST_F(ModelDownloadSourceCommands, SwitchSavesTheRowAndTheAddress) {
  EXPECT_EQ(call("model_download_source"), resolved(kHubReply));
  EXPECT_EQ(endpoint(), model_download_source::kHuggingFaceEndpoint);

  // A switch has to show in four places: the reply to the change, the row, the address in the
  // state and a later read.
  EXPECT_EQ(call("set_model_download_source", R"({"source":"china-mirror"})"), resolved(kMirrorReply));
  EXPECT_EQ(stored("model_download_source"), "china-mirror");
  EXPECT_EQ(endpoint(), model_download_source::kChinaMirrorEndpoint);
  EXPECT_EQ(call("model_download_source"), resolved(kMirrorReply));

  // Going back to the default writes its name into the row and does not delete the row. The row is
  // absent only while no change has been saved.
  EXPECT_EQ(call("set_model_download_source", R"({"source":"hugging-face"})"), resolved(kHubReply));
  EXPECT_EQ(stored("model_download_source"), "hugging-face");
  EXPECT_EQ(endpoint(), model_download_source::kHuggingFaceEndpoint);
}

TEST_F(ModelDownloadSourceCommands, TheSourceInUseIsNotSavedAgain) {
  // No row yet: choosing the default writes none.
  EXPECT_EQ(call("set_model_download_source", R"({"source":"hugging-face"})"), resolved(kHubReply));
  EXPECT_EQ(stored("model_download_source"), std::nullopt);

  // The mirror must be saved while writes still work. After that, success with failing writes
  // proves that choosing the source in use attempts no write.
  ASSERT_TRUE(call("set_model_download_source", R"({"source":"china-mirror"})").ok);
  fail_setting_writes("database or disk is full");
  EXPECT_EQ(call("set_model_download_source", R"({"source":"china-mirror"})"), resolved(kMirrorReply));
}

TEST_F(ModelDownloadSourceCommands, RefusalsChangeNothing) {
  // Source names match exactly, including letter case. The refusal quotes the name as given and
  // lists the accepted ones.
  EXPECT_EQ(call("set_model_download_source", R"({"source":"China-Mirror"})"),
            rejected("invalid args `source` for command `set_model_download_source`: unknown variant "
                     "`China-Mirror`, expected `hugging-face` or `china-mirror`",
                     "invalid_argument"));
  // A missing key has its own code, `missing_argument`, distinct from a value that is present but
  // wrong.
  EXPECT_EQ(call("set_model_download_source", "{}"),
            rejected("invalid args `source` for command `set_model_download_source`: command "
                     "set_model_download_source missing required key source",
                     "missing_argument"));

  // The next request is valid and differs from the source in use, so it does reach the write. The
  // three checks after it show that the reply, the address and the row all stayed as they were,
  // with the row still absent.
  fail_setting_writes("database or disk is full");
  EXPECT_EQ(call("set_model_download_source", R"({"source":"china-mirror"})"),
            rejected("database or disk is full"));
  EXPECT_EQ(call("model_download_source"), resolved(kHubReply));
  EXPECT_EQ(endpoint(), model_download_source::kHuggingFaceEndpoint);
  EXPECT_EQ(stored("model_download_source"), std::nullopt);
}

// The hub is already the source in use, so choosing it needs no write and succeeds even without a
// store. Only the mirror, a real change, needs the row and is refused, and reading keeps giving
// the default.
TEST_F(ModelDownloadSourceCommands, UnavailableStoreRefusesOnlyAChange) {
  auto app = start_without_store();
  EXPECT_EQ(app->call("set_model_download_source", R"({"source":"hugging-face"})"), resolved(kHubReply));
  EXPECT_EQ(app->call("set_model_download_source", R"({"source":"china-mirror"})"),
            rejected("Transcript storage is unavailable: disk I/O error"));
  EXPECT_EQ(app->call("model_download_source"), resolved(kHubReply));
}

}  // namespace
}  // namespace corvalune::testing
