#include "phone_link/queue.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "phone_link/services.h"
#include "phone_link/texts.h"
#include "sidecar/audio_import.h"
#include "sidecar/listening.h"
#include "sidecar/state.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::phone_link {
namespace fs = std::filesystem;
using Kind = sidecar::PhoneImportOutcome::Kind;

std::vector<std::string> received_ids(PhoneLink& link) {
  std::vector<std::string> ids;
  auto stored = link.settings.load(text::kReceivedKey);
  if (!stored || !*stored) return ids;
  auto parsed = base::json::parse(**stored);
  if (!parsed || !parsed->is_array()) return ids;
  for (const auto& entry : *parsed) {
    if (!entry.is_string()) return {};
    ids.push_back(entry.get<std::string>());
  }
  return ids;
}

void remove_inbox_item(PhoneLink& link, std::string_view id) {
  // Remembered before the files go, so a phone offering it in between hears "received" rather than
  // sending it again.
  std::vector<std::string> ids = received_ids(link);
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
  if (ids.size() > kRememberedIds) ids.erase(ids.begin(), ids.end() - kRememberedIds);
  base::ignore_failure(
      link.settings.save(text::kReceivedKey, base::json::to_compact_string(nlohmann::json(ids))),
      "a forgotten id only lets the phone offer the recording again");
  std::error_code ignored;
  fs::remove(link.inbox_dir / (std::string(id) + ".flac"), ignored);
  fs::remove(link.inbox_dir / (std::string(id) + ".json"), ignored);
}

std::string import_digest(const InboxItem& item) {
  return fmt::format("phone-audio:{}:{}", item.started_at_ms, item.sha256);
}

void spawn_import_queue(Services& services) {
  auto link = services.link.get();
  if (!link) return;
  link->workers.start("phone-link-queue", [&services](std::stop_token) { run_import_queue(services); });
}

namespace {

// Whether the store already holds a recording with this digest; none when it cannot tell.
std::optional<bool> already_imported(Services& services, const std::string& digest) {
  auto store = services.store.get();
  if (!store || !store->is_open()) return std::nullopt;
  auto found = [&]() -> Result<bool> {
    auto db = TRY(store->connection());
    auto query = TRY(db->prepare("SELECT 1 FROM sessions WHERE import_digest = ?1"));
    TRY(query.bind_all(digest));
    return TRY(query.step());
  }();
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

namespace {

// One step of the queue, run holding its turn: starts the next queued item when the capture service may
// take an import and none is in flight. True when an item already imported was dropped instead, and the
// queue goes on to the next one.
bool import_next(Services& services, PhoneLink& link) {
  auto state = services.capture.state.get();
  if (!state || !sidecar::check_audio_import_allowed(state->snapshot())) return false;
  const bool may_start = link.locked([](LinkState& s) {
    if (!s.enabled) return false;
    if (s.retry_after) {
      if (base::clock().monotonic_now() < *s.retry_after) return false;
      s.retry_after.reset();
    }
    return !s.in_flight_import.has_value();
  });
  if (!may_start) return false;
  const auto items = sorted_inbox(link.inbox_dir);
  auto next = std::find_if(items.begin(), items.end(),
                           [](const InboxItem& item) { return item.state == InboxState::queued; });
  if (next == items.end()) return false;
  const std::string digest = import_digest(*next);
  if (already_imported(services, digest).value_or(false)) {
    complete_import_item(link, next->id, {Kind::completed, {}});
    return true;
  }
  sidecar::AudioImportRequest request;
  request.duration_ms = next->duration_ms;
  request.path = link.inbox_dir / (next->id + ".flac");
  request.display_title = next->device_name;
  request.phone_import_id = next->id;
  request.platform = next->platform == DevicePlatform::android ? sidecar::PhonePlatform::android
                                                               : sidecar::PhonePlatform::iphone;
  request.import_digest = digest;
  request.started_at = next->started_at_ms / 1000;
  if (auto started = sidecar::start_audio_import(services.capture, std::move(request)); !started)
    fmt::print(stderr, "{}{}\n", text::kImportDidNotStart, started.error().text());
  if (link.host.emit_state) link.host.emit_state();
  return false;
}

}  // namespace

void run_import_queue(Services& services) {
  auto link = services.link.get();
  if (!link) return;
  const bool go_on =
      link->import_queue.with_locked([&](ImportQueueTurn&) { return import_next(services, *link); });
  // The next step takes the turn on a thread of its own, after this one has let it go.
  if (go_on) spawn_import_queue(services);
}

bool complete_import_item(PhoneLink& link, const std::string& id,
                          const sidecar::PhoneImportOutcome& outcome) {
  std::optional<bool> listen = link.locked([&](LinkState& state) -> std::optional<bool> {
    if (!state.in_flight_import || state.in_flight_import->id != id) return std::nullopt;
    const bool requested = state.in_flight_import->listen_requested;
    state.in_flight_import.reset();
    state.retry_after = base::clock().monotonic_now() + link.options.timings.retry_after;
    return requested;
  });
  const bool matched = listen.has_value();
  switch (outcome.kind) {
    case Kind::completed:
      remove_inbox_item(link, id);
      break;
    case Kind::failed:
      update_inbox_item(link.inbox_dir, id, InboxState::failed, outcome.message);
      break;
    case Kind::cancelled:
      // Paused for listening: it stays queued. Stopped by someone else: it is dropped.
      if (!matched) remove_inbox_item(link, id);
      break;
  }
  if (link.host.emit_state) link.host.emit_state();
  return listen.value_or(false);
}

void finish_import(Services& services, const std::string& id, const sidecar::PhoneImportOutcome& outcome) {
  auto link = services.link.get();
  if (!link) return;
  if (complete_import_item(*link, id, outcome)) {
    link->workers.start("phone-link-listen", [&services](std::stop_token) {
      sidecar::listen_after_phone_import(services.capture);
    });
  }
  spawn_import_queue(services);
}

}  // namespace corvalune::phone_link
