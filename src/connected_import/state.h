#pragma once
// The connected-import state: one slot per source with its phase, credentials, counts and error, behind
// one lock whose condition wakes the sync worker; the snapshot the frontend shows; and the threads that
// work on the slots (the worker and the sign-ins), owned here in one thread group. At exit both are
// cancelled: the worker ends its sync between steps, a sign-in stops waiting for the browser, and the
// exit waits for them.
//
// A generation counter per slot ties work in flight to the slot state it began from: whatever abandons
// that work (a new connect, a cancel, a disconnect) increases it first, and a thread publishes a result,
// or writes the keychain, only under the lock and only while the generation is still its own. The lock is
// never held across a network request.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/sentence.h"
#include "base/state_revision.h"
#include "base/thread_group.h"
#include "connected_import/credentials.h"
#include "connected_import/sources.h"
#include "integrations/credential_storage.h"
#include "integrations/oauth_loopback.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::connected_import {

enum class SourcePhase : std::uint8_t { disconnected, authorizing, connected, syncing, failing, expired };
std::string_view phase_word(SourcePhase phase);

struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

struct SourceSlot {
  ImportSource source = ImportSource::granola;
  SourcePhase phase = SourcePhase::disconnected;
  std::optional<Credentials> credentials;
  std::optional<std::string> error;
  base::Sentence error_sentence = {};  // what `error` says, when it carries the source's name
  // The words behind a failed sign-in (the network library's, say), shown apart from the sentence; they
  // belong to `error_detail_of`, and count only while `error` still reads that.
  std::string error_detail;
  std::string error_detail_of;
  std::optional<Progress> progress;
  std::uint64_t imported = 0;
  std::uint64_t without_transcript = 0;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::chrono::steady_clock::time_point> next_sync_due;
  std::uint64_t generation = 0;
  bool signing_in = false;
  bool cancel_requested = false;
  bool sync_running = false;
};
using Slots = std::array<SourceSlot, 3>;

struct SourceView {
  ImportSource source = ImportSource::granola;
  SourcePhase phase = SourcePhase::disconnected;
  std::optional<std::string> account;
  std::uint64_t imported = 0;
  std::uint64_t without_transcript = 0;
  std::optional<std::int64_t> last_sync_at;
  std::optional<Progress> progress;
  std::optional<std::string> error;
  base::Sentence error_sentence = {};
  std::string error_detail;
};
struct Snapshot {
  std::array<SourceView, 3> sources;
  std::uint64_t revision = 0;  // the slots' revision (base/state_revision.h) as the snapshot was taken
};
// {"state_revision","sources":[{"id","brand","phase","account","imported","withoutTranscript","lastSyncAt",
// "progress","error"[,"error_sentence"][,"error_detail"]}…]}.
std::string snapshot_json(const Snapshot& snapshot);

// The worker's waits and schedule; tests shorten them.
struct WorkerTimings {
  std::chrono::milliseconds shortest_wait{50};
  std::chrono::milliseconds idle_wait{std::chrono::hours(1)};
  std::chrono::milliseconds after_success{std::chrono::minutes(15)};
  std::chrono::milliseconds after_failure{std::chrono::minutes(10)};
  std::chrono::milliseconds short_retry{std::chrono::minutes(2)};
  std::chrono::milliseconds after_failed_save{std::chrono::minutes(10)};
  std::chrono::seconds refresh_margin{60};
};

// What the imports use of the application.
struct Host {
  // Emits "corvalune://connected-imports" with the payload to the main window (failures ignored).
  std::function<void(std::string payload)> emit;
  std::shared_ptr<platform::Keychain> keychain;
  std::function<Result<std::filesystem::path>()> data_dir;
  // The open store, or "Transcript storage is unavailable: {reason}".
  std::function<Result<std::shared_ptr<store::StoreHandle>>()> store;
  // A recording was imported: its summary is written and the search backlog worked through.
  std::function<void(std::int64_t recording_id)> recording_saved;
  ImportEndpoints endpoints;
  integrations::oauth::BrowserHost browser;
  integrations::oauth_loopback::WaitLimits sign_in_limits;
  WorkerTimings timings;
};

class ConnectedImports {
 public:
  explicit ConnectedImports(Host host);
  // Stops and joins the threads.
  ~ConnectedImports();
  ConnectedImports(const ConnectedImports&) = delete;
  ConnectedImports& operator=(const ConnectedImports&) = delete;

  const Host& host() const { return host_; }
  base::Guarded<Slots>& slots() { return slots_; }
  const std::atomic<bool>& stopping() const { return stop_; }
  integrations::connection_keychain::CredentialHome credential_home() const;

  Result<Snapshot> snapshot();
  // Counts a change of the slots (each change is announced once it is made), takes a snapshot and emits
  // it; a failure to do either is ignored.
  void announce();

  // Loads the stored sign-ins, counts what was imported before and starts the worker.
  Result<void> start();
  // Starts the sign-in thread of an attempt the connect command began.
  Result<void> spawn_sign_in(ImportSource source, std::uint64_t generation);
  // Saves credentials to the keychain while the slot's generation is still `generation` (under the lock,
  // so a disconnect that moved the generation on can never be undone by a late write); the slot takes
  // them too when `into_slot`.
  Result<void> store_if_current(ImportSource source, std::uint64_t generation, const Credentials& credentials,
                                bool into_slot);
  // The number of saved recordings imported from `source` (0 when the store cannot answer).
  std::uint64_t imported_count(ImportSource source);

  // Exit: no new work, a waiting sign-in or sync ends soon.
  void request_stop();
  // Exit: waits for the threads (after request_stop(), or for a sign-in to run to its end).
  void join();

 private:
  Host host_;
  base::Guarded<Slots> slots_;
  base::StateRevision revision_;
  std::atomic<bool> stop_{false};
  // The worker and the sign-ins. Last, so its threads are joined while what they use still exists.
  base::ThreadGroup threads_;
};

// Saves the credentials as their source's stored sign-in.
Result<void> save_credentials(const integrations::connection_keychain::CredentialHome& home,
                              const Credentials& credentials);

// The worker thread's body: one sync at a time until the stop flag is set.
void run_worker(ConnectedImports& imports, std::stop_token stop);

}  // namespace corvalune::connected_import
