/*
 * Holds one slot per source behind a single lock, shows the slots to the host as JSON snapshots,
 * and runs sign-ins and the sync worker on background threads. start loads the stored credentials
 * into the slots and then launches the worker. spawn_sign_in runs authorize on a thread of its
 * own, which saves through store_if_current and ends in finish_sign_in; both compare the attempt's
 * generation with the slot's, so a superseded attempt leaves the slot alone. announce takes the
 * slots' lock itself and is called here after that lock is released. Shutdown is request_stop,
 * then join.
 */
#include "connected_import/state.h"

#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "connected_import/sign_in.h"
#include "store/import_digests.h"
#include "store/store_handle.h"

namespace corvalune::connected_import {
namespace {

constexpr std::string_view kPoisoned = "connected imports poisoned";

// Default slots do not know which source they stand for; start and snapshot read slot.source, so
// it is set before anything else sees the slots.
Slots fresh_slots() {
  Slots slots;
  for (ImportSource source : kImportSources) slots[slot_index(source)].source = source;
  return slots;
}

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  // An empty optional becomes an explicit null, so the key is still present in the document.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The attempt's result applied to the slot, unless a newer connect, a cancel or a disconnect owns it.
void finish_sign_in(ConnectedImports& imports, ImportSource source, std::uint64_t generation,
                    Result<Credentials, command::CommandError> outcome) {
  auto applied = imports.slots().with_locked([&](Slots& slots) {
    SourceSlot& slot = slots[slot_index(source)];
    // An attempt begun under generation 4 that ends when the slot is at 5 changes nothing, not
    // even signing_in, which by then belongs to the newer owner.
    if (slot.generation != generation) return false;
    slot.signing_in = false;
    if (outcome) {
      slot.credentials = std::move(*outcome);
      slot.phase = SourcePhase::connected;
      slot.error.reset();
      slot.progress.reset();
      slot.sync_running = false;
      // Due at once, so the first sync does not wait for a whole interval.
      slot.next_sync_due = base::clock().monotonic_now();
    } else {
      // A failed attempt does not drop an earlier sign-in: a source that still holds credentials
      // goes back to connected and shows the error beside them.
      slot.phase = slot.credentials ? SourcePhase::connected : SourcePhase::disconnected;
      slot.error = outcome.error().message;
      slot.error_sentence = outcome.error().sentence;
      slot.error_detail = outcome.error().detail;
      // Records which message the detail explains. Code that later sets only slot.error need not
      // clear the detail, because snapshot leaves it out once the two texts differ.
      slot.error_detail_of = outcome.error().message;
    }
    return true;
  });
  // The wake follows the release of the lock and lets the worker see the new due time without
  // waiting for its next timed look. A failed sign-in gives it nothing to do.
  if (applied && outcome) imports.slots().notify_all();
  imports.announce();
}

}  // namespace

std::string_view phase_word(SourcePhase phase) {
  switch (phase) {
    case SourcePhase::disconnected: return "disconnected";
    case SourcePhase::authorizing: return "authorizing";
    case SourcePhase::connected: return "connected";
    case SourcePhase::syncing: return "syncing";
    case SourcePhase::failing: return "failing";
    case SourcePhase::expired: return "expired";
  }
  return "disconnected";
}

// Works on a copied snapshot, so it needs no lock. The ordered JSON type keeps members in the
// order they are added here.
std::string snapshot_json(const Snapshot& snapshot) {
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const SourceView& view : snapshot.sources) {
    nlohmann::ordered_json entry;
    entry["id"] = source_word(view.source);
    entry["brand"] = spec_of(view.source).brand;
    entry["phase"] = phase_word(view.phase);
    entry["account"] = optional_json(view.account);
    entry["imported"] = view.imported;
    entry["withoutTranscript"] = view.without_transcript;
    entry["lastSyncAt"] = optional_json(view.last_sync_at);
    if (view.progress) entry["progress"] = {{"done", view.progress->done}, {"total", view.progress->total}};
    else entry["progress"] = nullptr;
    if (view.error)
      base::put_text(entry, "error", *view.error, view.error_sentence);
    else
      entry["error"] = nullptr;
    // Unlike the members above, the detail is left out altogether when there is none, not written
    // as null.
    if (view.error && !view.error_detail.empty()) entry["error_detail"] = view.error_detail;
    sources.push_back(std::move(entry));
  }
  nlohmann::ordered_json document;
  document[base::kStateRevisionMember] = snapshot.revision;
  document["sources"] = std::move(sources);
  return base::json::to_compact_string(document);
}

ConnectedImports::ConnectedImports(Host host)
    : host_(std::move(host)), slots_(fresh_slots(), std::string(kPoisoned)) {}

// The threads capture this object's pointer, so they must have ended before its members are
// destroyed.
ConnectedImports::~ConnectedImports() {
  request_stop();
  join();
}

// The result borrows the keychain by raw pointer and must not outlive this object.
integrations::connection_keychain::CredentialHome ConnectedImports::credential_home() const {
  return {.keychain = host_.keychain.get(), .data_dir = host_.data_dir};
}

// Copies every slot under one lock hold, so the views of a snapshot belong to the same moment and
// can be used after the lock is gone.
Result<Snapshot> ConnectedImports::snapshot() {
  return slots_.with_locked([this](const Slots& slots) {
    Snapshot snapshot;
    snapshot.revision = revision_.current();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const SourceSlot& slot = slots[i];
      // The account comes from the credentials and is empty without them. The detail is passed on
      // only while the current error equals the message it was stored with; after "A" is replaced
      // by "B", the detail of "A" is not shown under "B".
      snapshot.sources[i] = SourceView{slot.source,
                               slot.phase,
                               slot.credentials ? slot.credentials->account : std::nullopt,
                               slot.imported,
                               slot.without_transcript,
                               slot.last_sync_at,
                               slot.progress,
                               slot.error,
                               slot.error_sentence,
                               slot.error && *slot.error == slot.error_detail_of ? slot.error_detail : std::string()};
    }
    return snapshot;
  });
}

void ConnectedImports::announce() {
  // The revision moves before the snapshot is taken, so the document sent carries the new number.
  // If the snapshot fails, nothing is emitted although the revision has moved.
  revision_.changed();
  auto taken = snapshot();
  if (taken && host_.emit) host_.emit(snapshot_json(*taken));
}

// A missing store or a failed read counts as 0 and is not reported. The colon ends the source word
// in the prefix, as in "otter:".
std::uint64_t ConnectedImports::imported_count(ImportSource source) {
  auto store = host_.store ? host_.store() : Result<std::shared_ptr<store::StoreHandle>>(fail(uncoded, std::string("no store")));
  if (!store) return 0;
  auto digests = store::import_digests_with_prefix(**store, fmt::format("{}:", source_word(source)));
  if (!digests) return 0;
  const std::string prefix = fmt::format("{}:", source_word(source));
  return static_cast<std::uint64_t>(
      std::count_if(digests->begin(), digests->end(), [&](const std::string& digest) { return digest.starts_with(prefix); }));
}

// Only a failure to start the worker thread is returned. A credential that cannot be loaded or
// read marks its own slot as failing, and the other sources still start.
Result<void> ConnectedImports::start() {
  const auto home = credential_home();
  // What the keychain (the desktop's secret service, over D-Bus) and the store hold is read before the
  // slots are locked: a slow answer from either holds up no reader of the slots (the page asks for them
  // while the application starts), and the slots' lock is never held across the keychain library's locks.
  struct Stored {
    ImportSource source;
    Result<std::optional<std::string>> credential;
    std::uint64_t imported;
  };
  std::vector<Stored> stored;
  for (ImportSource source : kImportSources)
    stored.push_back(
        {source, integrations::connection_keychain::load_credential(home, storage_of(source)), imported_count(source)});
  slots_.with_locked([&](Slots& slots) {
    for (Stored& entry : stored) {
      SourceSlot& slot = slots[slot_index(entry.source)];
      const std::string_view brand = spec_of(slot.source).brand;
      auto& loaded = entry.credential;
      // Three outcomes: a load error makes the slot failing, a stored text is parsed, and an empty
      // result leaves the slot as it was created.
      if (!loaded) {
        slot.phase = SourcePhase::failing;
        slot.error = loaded.error().text();
      } else if (*loaded) {
        auto credentials = parse_credentials(**loaded);
        if (!credentials) {
          slot.phase = SourcePhase::failing;
          slot.error_sentence =
              base::sentence("The stored {0} sign-in could not be read. Connect again.", brand);
          // The plain text is taken from the sentence, so both forms say the same.
          slot.error = slot.error_sentence.text();
        } else if (credentials->version == 1 && credentials->source == slot.source) {
          // Reached only for version 1 credentials that name this very source; others are passed
          // over without an error and the slot keeps its initial phase.
          slot.credentials = std::move(*credentials);
          slot.phase = SourcePhase::connected;
          slot.next_sync_due = base::clock().monotonic_now();
        }
      }
      slot.imported = entry.imported;
    }
  });
  // Launched after the slots are filled, so the worker's first look finds the loaded credentials
  // and due times. If the spawn fails, start returns here without announcing.
  TRY(threads_.spawn("connected-imports", [this](std::stop_token stop) { run_worker(*this, stop); }));
  announce();
  return ok();
}

Result<void> ConnectedImports::spawn_sign_in(ImportSource source, std::uint64_t generation) {
  // The generation is captured by value: it marks the attempt this thread belongs to, whatever the
  // slot's number becomes later.
  auto body = [this, source, generation](std::stop_token stop) {
    SignInContext context{
        .source = source,
        .endpoints = &host_.endpoints,
        .browser = &host_.browser,
        .closing = &stop_,
        .cancelled =
            [this, source, generation] {
              auto cancelled = slots_.with_locked([&](const Slots& slots) {
                const SourceSlot& slot = slots[slot_index(source)];
                return slot.cancel_requested || slot.generation != generation;
              });
              return cancelled;
            },
        .store =
            [this, source, generation](const Credentials& credentials) {
              // Passing false saves the credentials but leaves the slot alone; finish_sign_in then
              // sets credentials and phase together, so no snapshot shows one without the other.
              return store_if_current(source, generation, credentials, false);
            },
        .limits = host_.sign_in_limits,
        .stop = stop};
    finish_sign_in(*this, source, generation, authorize(context));
  };
  auto started = threads_.spawn(fmt::format("connect-{}", source_word(source)), std::move(body));
  // Without its thread the attempt is over: the slot leaves "authorizing", or no later connect could begin.
  if (!started) finish_sign_in(*this, source, generation, fail(started.error()));
  return started;
}

Result<void> ConnectedImports::store_if_current(ImportSource source, std::uint64_t generation,
                                                const Credentials& credentials, bool into_slot) {
  const auto home = credential_home();
  auto stored = slots_.with_locked([&](Slots& slots) -> Result<void> {
    SourceSlot& slot = slots[slot_index(source)];
    // The check and the save share one lock hold, so a generation change or cancel made under that
    // lock cannot fall between them and be followed by a late write.
    if (slot.generation != generation || slot.cancel_requested)
      return fail(uncoded, base::sentence("{0} sign-in was cancelled.", spec_of(source).brand));
    // A failed save returns from the lambda here, so the slot never receives credentials that were
    // not stored.
    TRY(save_credentials(home, credentials));
    if (into_slot) slot.credentials = credentials;
    return ok();
  });
  return stored;
}

void ConnectedImports::request_stop() {
  // Raised under the slots' lock: the worker tests the flag and starts waiting under that lock, so a flag
  // raised between its test and its wait, with the wake already spent, would leave it asleep until its
  // next timed look (an idle wait: the exit would hang).
  base::ignore_failure(slots_.try_with_locked([this](Slots&) { stop_.store(true, std::memory_order_release); }),
                       "a poisoned lock wakes the worker with its failure");
  // Set again for the case where the lock could not be taken and the lambda above did not run. It
  // comes before the wake, so a woken thread finds the flag raised.
  stop_.store(true, std::memory_order_release);
  slots_.notify_all();
  threads_.request_stop();
}

// Blocks until the threads have ended, which is why the destructor calls request_stop first.
void ConnectedImports::join() {
  threads_.join_all();
}

// The storage place follows credentials.source, not a separate argument, so a caller that checks a
// slot first must pass credentials of that same source.
Result<void> save_credentials(const integrations::connection_keychain::CredentialHome& home,
                              const Credentials& credentials) {
  return integrations::connection_keychain::store_credential(home, storage_of(credentials.source),
                                                             credentials_json(credentials));
}

}  // namespace corvalune::connected_import
