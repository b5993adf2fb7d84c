// Fuzzes what a history import reads after its store has committed, which the import target never
// reaches: the voice-profile store a history file carries, merged into this computer's (none, or one
// with two profiles), and the meeting workflows' settings, adopted by the real settings manager on a real
// store whose settings were never saved. The first byte picks; the rest is the file's content.
//
// A merge only adds: this computer's profiles come first, unchanged, and merging the same file into the
// merged store adds nothing. Adopted settings are saved and read back as settings that validate; settings
// refused leave the store without any.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/slot.h"
#include "fuzz/scratch_folder.h"
#include "history_transfer/voice_profile_merge.h"
#include "store/store_handle.h"
#include "workflows/manager.h"
#include "workflows/settings.h"
#include "workflows/settings_transfer.h"

namespace fuzz_history_side_files {

using namespace corvalune;
using nlohmann::json;

constexpr std::string_view kLocalStore =
    R"({"encoder":"ecapa-1","profiles":[{"id":"p1","name":"Priya","embedding":[0.1,0.2]},)"
    R"({"name":"Malik","embedding":[0.3,0.4]}],"version":2})";

base::Slot<store::StoreHandle>* store_slot = nullptr;
std::shared_ptr<workflows::MeetingWorkflows>* manager = nullptr;
workflows::SettingsTransfer* transfer = nullptr;

void check_merge(const std::optional<std::string>& current, std::span<const std::uint8_t> imported) {
  auto merged = history_transfer::merge_voice_profile_store(current, imported);
  if (!merged) return;
  auto read = base::json::parse(merged->text);
  if (!read || !read->is_object() || !(*read)["profiles"].is_array()) std::abort();
  const json& profiles = (*read)["profiles"];
  if (current) {
    const json local = json::parse(*current)["profiles"];
    if (profiles.size() != local.size() + merged->added) std::abort();
    for (std::size_t i = 0; i < local.size(); ++i)
      if (profiles[i] != local[i]) std::abort();
  }
  auto again = history_transfer::merge_voice_profile_store(merged->text, imported);
  if (!again || again->added != 0 || again->text != merged->text) std::abort();
}

std::optional<std::string> stored_settings() {
  auto db = store_slot->get()->connection();
  if (!db) std::abort();
  auto row = (*db)->prepare("SELECT value FROM settings WHERE key = ?1");
  if (!row || !row->bind_all(std::string(workflows::kStateKey))) std::abort();
  if (!row->step().value_or(false)) return std::nullopt;
  return row->column_text(0);
}

// Back to settings never saved, for the next input.
void forget_settings() {
  {
    auto db = store_slot->get()->connection();
    if (!db) std::abort();
    auto removed = (*db)->prepare("DELETE FROM settings WHERE key = ?1");
    if (!removed || !removed->bind_all(std::string(workflows::kStateKey)) || !removed->execute()) std::abort();
  }
  auto locked = (*manager)->lock();
  if (!locked) std::abort();
  (**locked).cached.reset();
}

void check_adoption(std::string_view settings_json) {
  const bool adopted = transfer->adopt_if_never_saved(settings_json);
  if (!adopted) {
    if (stored_settings()) std::abort();
    return;
  }
  const auto saved = transfer->saved_settings();
  if (!saved) std::abort();
  auto parsed = base::json::parse(*saved);
  if (!parsed) std::abort();
  auto settings = workflows::read_settings(*parsed);
  if (!settings || !workflows::validate_settings(settings->workflows)) std::abort();
  forget_settings();
}

}  // namespace fuzz_history_side_files

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  namespace f = fuzz_history_side_files;
  using namespace corvalune;
  const std::filesystem::path& made = fuzz::scratch_folder("side-files");
  auto store = store::StoreHandle::open(made / "data");
  if (!store) std::abort();
  f::store_slot = new base::Slot<store::StoreHandle>();
  f::store_slot->set(std::shared_ptr<store::StoreHandle>(std::move(*store)));
  f::manager = new std::shared_ptr<workflows::MeetingWorkflows>(std::make_shared<workflows::MeetingWorkflows>());
  f::transfer = new workflows::SettingsTransfer(*f::manager, *f::store_slot, [] {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = fuzz_history_side_files;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> content(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      f::check_merge(std::nullopt, content);
      break;
    case 1:
      f::check_merge(std::string(f::kLocalStore), content);
      break;
    case 2:
      f::check_adoption(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
      break;
  }
  return 0;
}
