/*
 * Maps each download source to its text and base address, and keeps the one in use behind a lock.
 * At start-up a stored text becomes a source, which seeds the state; later switches go through
 * set_source, which compares under the lock, saves the row with the lock released, then locks
 * again to assign. Source and address are replaced together, so a reader never sees one without
 * the other.
 */
#include "model_download_source/model_download_source.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::model_download_source {
namespace {

// Stored in the settings row as well as sent in commands: if the mirror's text changed, rows saved
// earlier would read as the public hub.
constexpr std::string_view kHuggingFaceText = "hugging-face";
constexpr std::string_view kChinaMirrorText = "china-mirror";

std::string_view without_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return address;
}

}  // namespace

std::string_view source_text(ModelDownloadSource source) {
  return source == ModelDownloadSource::china_mirror ? kChinaMirrorText : kHuggingFaceText;
}

Result<ModelDownloadSource> parse_source(std::string_view text) {
  if (text == kHuggingFaceText) return ModelDownloadSource::hugging_face;
  if (text == kChinaMirrorText) return ModelDownloadSource::china_mirror;
  return fail(uncoded, 
      fmt::format("unknown variant `{}`, expected `{}` or `{}`", text, kHuggingFaceText, kChinaMirrorText));
}

std::string_view base_address(ModelDownloadSource source) {
  return source == ModelDownloadSource::china_mirror ? kChinaMirrorEndpoint : kHuggingFaceEndpoint;
}

// Lenient where parse_source fails: " china-mirror " selects the mirror, while "China-Mirror" or a
// missing row gives the hub, so a damaged row cannot stop start-up.
ModelDownloadSource source_from_setting(const std::optional<std::string>& stored) {
  if (stored && base::trim(*stored) == kChinaMirrorText) return ModelDownloadSource::china_mirror;
  return ModelDownloadSource::hugging_face;
}

bool same_endpoint(std::string_view a, std::string_view b) {
  return without_trailing_slashes(a) == without_trailing_slashes(b);
}

ModelDownloadSourceState::ModelDownloadSourceState(ModelDownloadSource source)
    : current_(Current{std::string(base_address(source)), source}) {}

// The lambda returns the string by value, so the caller's copy stays valid when a later switch
// replaces the endpoint.
Result<std::string> ModelDownloadSourceState::endpoint() const {
  return current_.with_locked_const([](const Current& current) { return current.endpoint; });
}

Result<ModelDownloadSource> ModelDownloadSourceState::source() const {
  return current_.with_locked_const([](const Current& current) { return current.source; });
}

Result<SourceChange> ModelDownloadSourceState::set_source(store::StoreHandle& store,
                                                          ModelDownloadSource source) {
  const std::string_view address = base_address(source);
  // Used for both the early check and the assignment. The captured address views a compile-time
  // constant, so it outlives both calls.
  auto matches = [source, address](const Current& current) {
    return current.source == source && same_endpoint(current.endpoint, address);
  };
  // Already in use: nothing to save or restart.
  if (current_.with_locked_const(matches)) return SourceChange{source, false};
  // An unavailable connection ends the switch here, before the row or the state is touched.
  if (auto db = store.connection(); !db) return fail(std::move(db).error());
  TRY(store::save_setting(store, kSettingKey, source_text(source)));
  const auto now_in_use = current_.with_locked([&](Current& current) {
    // Another call may have got there first; only a change is assigned.
    if (!matches(current)) current = Current{std::string(address), source};
    return current.source;
  });
  // Reports saved even if another call had already assigned the same source, because this call
  // wrote the row; the command then still runs the apply hook.
  return SourceChange{now_in_use, true};
}

}  // namespace corvalune::model_download_source
