#pragma once
// Where models are downloaded from: the public model hub or its mirror. The choice is one settings row;
// the state holds the chosen source and its base address, which the capture-service launch and the
// search model download read when they start.

#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::model_download_source {

inline constexpr std::string_view kSettingKey = "model_download_source";

// Base addresses of the two sources, HTTPS, without a trailing slash.
inline constexpr std::string_view kHuggingFaceEndpoint = "https://huggingface.co";
inline constexpr std::string_view kChinaMirrorEndpoint = "https://hf-mirror.com";

enum class ModelDownloadSource { hugging_face, china_mirror };

// "hugging-face" or "china-mirror": the setting's values and the commands' argument and reply values.
std::string_view source_text(ModelDownloadSource source);
// Exactly one of the two texts; anything else is the argument reader's unknown-variant message.
Result<ModelDownloadSource> parse_source(std::string_view text);
std::string_view base_address(ModelDownloadSource source);

// The stored text at start-up: trimmed, exactly "china-mirror" selects the mirror; anything else (no
// row included) the public hub.
ModelDownloadSource source_from_setting(const std::optional<std::string>& stored);

// True when the two addresses are equal once every trailing "/" is removed from each.
bool same_endpoint(std::string_view a, std::string_view b);

// What a switch did: the source in use afterwards, and whether the row was saved (the capture service is
// then set up again so that it uses the new address).
struct SourceChange {
  ModelDownloadSource source = ModelDownloadSource::hugging_face;
  bool saved = false;
};

class ModelDownloadSourceState {
 public:
  explicit ModelDownloadSourceState(ModelDownloadSource source = ModelDownloadSource::hugging_face);

  // The base address in use, copied under the lock.
  Result<std::string> endpoint() const;
  Result<ModelDownloadSource> source() const;

  // Switches to `source`: nothing is saved when it is already in use at its address; otherwise the row is
  // saved first and the state follows only when that succeeded. The lock is held only to compare and
  // assign, never across the save.
  Result<SourceChange> set_source(store::StoreHandle& store, ModelDownloadSource source);

 private:
  struct Current {
    std::string endpoint;
    ModelDownloadSource source = ModelDownloadSource::hugging_face;
  };
  base::Guarded<Current> current_;
};

}  // namespace corvalune::model_download_source
