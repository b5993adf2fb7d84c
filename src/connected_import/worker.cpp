// The sync worker: waits until a connected source is due, then imports its new meetings. One sync opens
// one MCP connection, lists the meetings page by page, drops those imported before and saves each new
// one with its transcript as a recording, newest first. Renewed tokens are stored the moment they arrive,
// so a sync that fails afterwards cannot lose a refresh token the source has already rotated.

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "connected_import/listing.h"
#include "connected_import/mcp_client.h"
#include "connected_import/mcp_replies.h"
#include "connected_import/meetings.h"
#include "connected_import/sign_in.h"
#include "connected_import/state.h"
#include "store/import_digests.h"
#include "store/store_handle.h"

namespace corvalune::connected_import {
namespace {

// One picked sync, copied out of its slot under the lock so the sync can run without holding it.
// `generation` is the slot's at that moment; later writes for the source compare it with the
// slot's current one. Sync renews tokens in its own copy, so the worker's copy keeps the ones the
// sync began with.
struct SyncJob {
  Credentials credentials;
  std::uint64_t generation = 0;
  ImportSource source = ImportSource::granola;
};

// A sync that ended without an error, which includes one that stopped early. With a `notice` the
// slot still becomes connected, shows the notice in place of an error and is due again after
// `retry_after`; without one, `retry_after` is not read and the normal interval applies.
struct SyncOutcome {
  Credentials credentials;
  std::string log;
  std::optional<std::string> notice;
  base::Sentence notice_sentence = {};  // what `notice` says, when it carries the source's name
  std::chrono::milliseconds retry_after{0};
  std::uint64_t imported = 0;
  // Counts this sync alone, and apply_result overwrites the slot's figure with it rather than
  // adding to it.
  std::uint64_t without_transcript = 0;
};

// A sync that ended in an error. The slot becomes failing with a later retry, or expired with none
// when `sign_in_again` is set. It carries no credentials, because refresh() has already handed any
// renewed ones to store_if_current.
struct SyncFailure {
  std::string message;
  base::Sentence sentence;  // what `message` says, when it names the source
  std::string log;
  // The source no longer accepts the sign-in: the slot waits for the user to connect again.
  bool sign_in_again = false;
};

using SyncResult = std::variant<SyncOutcome, SyncFailure>;

using integrations::oauth::TokenRefusal;

// A call that failed after the sign-in was renewed: a refused token still asks for a new sign-in.
std::unexpected<SyncError> failed_again(const McpError& error, std::string_view brand) {
  if (error.is(McpFailure::unauthorized)) return fail(no_longer_accepted(brand));
  return fail(SyncError(uncoded, error.message()));
}

// Replaces the source's log with that of the latest sync. It is best effort: with no data folder,
// or a file that cannot be opened, it returns silently and the sync's result stands.
void write_diagnostics(ConnectedImports& imports, ImportSource source, const std::string& text) {
  if (!imports.host().data_dir) return;
  auto data = imports.host().data_dir();
  if (!data) return;
  const std::filesystem::path folder = *data / "diagnostics";
  std::error_code error;
  // The error is dropped here because a folder that could not be made shows up as a failed open
  // below.
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path file = folder / fmt::format("connected-import-{}-latest.log", source_word(source));
  // Never through a link someone left at the log's name, and never readable by others.
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  // The mode given to open applies only when the file is created, so a log that already existed
  // with wider permissions is narrowed here before any text goes in. If that fails, nothing is
  // written.
  if (::fchmod(fd.get(), 0600) != 0) return;
  base::ignore_failure(base::write_all(fd.get(), text), "a diagnostics log that cannot be written is left as it is");
}

// Runs one sync for one job on the calling thread. `stop_` has to be set after construction and
// before run(), since open() passes it to each connection. `job_` is declared before `brand_` and
// `spec_` because both are initialised from `job_.source`, after the constructor's parameter has
// been moved from.
class Sync {
 public:
  Sync(ConnectedImports& imports, SyncJob job)
      : imports_(imports), job_(std::move(job)), brand_(spec_of(job_.source).brand), spec_(spec_of(job_.source)) {}

  SyncResult run() {
    auto outcome = run_steps();
    if (!outcome) {
      const bool again = outcome.error().is(TokenRefusal::sign_in_again);
      const Failure& failure = outcome.error().failure;
      return SyncFailure{failure.text(), failure.sentence().has_values() ? failure.sentence() : base::Sentence{},
                         std::move(log_), again};
    }
    return std::move(*outcome);
  }

 private:
  using Steps = Result<SyncOutcome, SyncError>;

  const WorkerTimings& timings() const { return imports_.host().timings; }

  // A renewed sign-in is kept at once, in the keychain and the slot.
  Result<void, SyncError> refresh() {
    // The renewal changes `job_.credentials` in place, so a following open() already uses the new
    // access token, and the outcome later carries it to the slot.
    if (auto renewed = refresh_credentials(client_, job_.credentials); !renewed) {
      // Only a refusal that calls for a new sign-in gets the expired wording and leads to the
      // expired phase. Other failures keep their own message, and the slot is retried.
      if (!renewed.error().is(TokenRefusal::sign_in_again))
        return fail(SyncError(std::move(renewed).error()));
      return fail(SyncError(TokenRefusal::sign_in_again, sign_in_expired(brand_)));
    }
    base::ignore_failure(imports_.store_if_current(job_.source, job_.generation, job_.credentials, true),
                         "a superseded sync keeps nothing, and a keychain failure leaves the token in memory");
    return ok();
  }

  McpResult<McpConnection> open() {
    McpClientOptions options{.ca_file = imports_.host().endpoints.ca_file, .stop = stop_};
    return McpConnection::connect(imports_.host().endpoints.endpoint(job_.source), job_.credentials.access_token,
                                  options);
  }

  // True once the slot has moved on from the generation this job was picked with. The answer holds
  // only for the moment of the check, so import_meetings asks again after each transcript arrives.
  bool superseded() {
    auto moved = imports_.slots().with_locked(
        [&](const Slots& slots) { return slots[slot_index(job_.source)].generation != job_.generation; });
    return moved;
  }

  // Shows progress on the slot while it still belongs to this job. The announcement comes after
  // the lock is released.
  void report_progress(std::uint64_t done, std::uint64_t total) {
    imports_.slots().with_locked([&](Slots& slots) {
      SourceSlot& slot = slots[slot_index(job_.source)];
      if (slot.generation != job_.generation) return;
      slot.progress = Progress{done, total};
      // The shown count can only grow during a sync: with 5 already counted, `done` = 3 leaves 5
      // and `done` = 7 shows 7. apply_result then replaces it with the store's own count.
      slot.imported = std::max(slot.imported, done);
    });
    imports_.announce();
  }

  // The steps in order: renew the sign-in if needed, connect, list, compare with the store, then
  // import. An error from any TRY ends the sync as a failure, while a stop partway through the
  // imports comes back as an outcome with a notice.
  Steps run_steps() {
    const std::int64_t now = base::clock().unix_seconds();
    log_ += fmt::format("{} sync at {}\n", brand_, now);
    client_ = sign_in_client(imports_.host().endpoints);
    // Renews ahead of expiry so the token does not run out early in the sync. With the default
    // margin of 60 seconds, a token expiring at 1000 is renewed from 940 on, and at 939 it is used
    // as it is. A token without a known expiry is renewed only once the source refuses it.
    if (job_.credentials.expires_at && *job_.credentials.expires_at - timings().refresh_margin.count() <= now)
      TRY(refresh());
    auto connection = open();
    // A refused token gets one renewal and one more attempt. A second refusal means a fresh token
    // did not help either, so the sync ends instead of looping.
    if (!connection && connection.error().is(McpFailure::unauthorized)) {
      TRY(refresh());
      connection = open();
      if (!connection && connection.error().is(McpFailure::unauthorized)) return fail(no_longer_accepted(brand_));
    }
    if (!connection) return fail(SyncError(uncoded, connection.error().message()));
    for (const McpTool& tool : connection->tools())
      log_ += fmt::format("tool {} schema {}\n", tool.name, base::json::to_compact_string(tool.input_schema));
    auto listing = find_tool(connection->tools(), spec_.listing_tools);
    if (!listing) return fail(SyncError(uncoded, base::sentence("{0} offered no meeting list.", brand_)));
    auto transcript_tool = find_tool(connection->tools(), spec_.transcript_tools);
    // The account label is a nicety: a missing tool, a failed call or a reply without a label
    // leaves it unset and the sync goes on. Once found, it travels to the slot with the outcome's
    // credentials, and later syncs skip the call.
    if (!job_.credentials.account) {
      if (auto account = find_tool(connection->tools(), spec_.account_tools))
        if (auto reply = connection->call_tool(account->name, nlohmann::json::object()))
          if (auto label = account_label(reply->records)) job_.credentials.account = std::move(label);
    }
    const std::vector<nlohmann::json> records =
        TRY(list_meetings(*connection, *listing, brand_, imports_.stopping(), log_));
    std::vector<ImportedMeeting> meetings = collect_meetings(records);
    log_ += fmt::format("meetings listed: {}\n", meetings.size());
    // Done before the store is consulted, so an identifier with unreadable bytes never becomes
    // part of a digest.
    set_aside_unreadable(meetings);

    auto store = TRY(imports_.host().store());
    const std::string prefix = fmt::format("{}:", source_word(job_.source));
    const std::vector<std::string> digests = TRY(store::import_digests_with_prefix(*store, prefix));
    const auto known = known_meeting_ids(digests, prefix);
    // A meeting imported before whose listing changed since is imported again in place.
    const auto fingerprints = TRY(stored_fingerprints(*store, prefix));
    std::vector<ImportedMeeting> changed;
    // Has to run before drop_known_meetings, which takes these same meetings out of the list. A
    // known meeting with no stored fingerprint has nothing to compare with and counts as
    // unchanged.
    for (const ImportedMeeting& meeting : meetings) {
      if (!known.contains(meeting.identifier)) continue;
      auto stored = fingerprints.find(prefix + meeting.identifier);
      if (stored != fingerprints.end() && stored->second != meeting.fingerprint) changed.push_back(meeting);
    }
    drop_known_meetings(meetings, known);
    // Newest first, with undated meetings last in the order they were listed: starts of 100, none
    // and 300 become 300, 100, none. An undated meeting never sorts before another undated one,
    // which keeps the ordering strict as the sort requires.
    std::stable_sort(meetings.begin(), meetings.end(), [](const ImportedMeeting& a, const ImportedMeeting& b) {
      if (!a.start || !b.start) return a.start.has_value() && !b.start.has_value();
      return *a.start > *b.start;
    });
    log_ += fmt::format("meetings new: {}\n", meetings.size());
    if (!changed.empty()) log_ += fmt::format("meetings changed: {}\n", changed.size());
    // Marks where new meetings end and changed ones begin in the joined list. With 3 new and 2
    // changed it is 3, so indexes 0 to 2 are saved as new and 3 and 4 replace what is stored.
    // Sorting after this point would break that.
    const std::size_t new_count = meetings.size();
    for (ImportedMeeting& meeting : changed) meetings.push_back(std::move(meeting));
    if (!transcript_tool) return fail(SyncError(uncoded, base::sentence("{0} offered no transcript tool.", brand_)));

    SyncOutcome outcome;
    McpConnection current = std::move(*connection);
    TRY(import_meetings(current, *transcript_tool, *store, meetings, new_count, outcome));
    report_progress(outcome.imported, meetings.size());
    log_ += fmt::format("imported now: {}, without transcript: {}\n", outcome.imported, outcome.without_transcript);
    // A notice from the import loop says why the sync stopped early, so it takes precedence over
    // this one. The unreadable meetings do not bring the next sync forward: it comes after the
    // usual interval.
    if (!unreadable_.empty() && !outcome.notice) stop_with(outcome, unreadable_notice(), timings().after_success);
    outcome.credentials = job_.credentials;
    outcome.log = log_;
    return outcome;
  }

  // A meeting whose listing held bytes that are not UTF-8 is left out, alone: the others are imported.
  void set_aside_unreadable(std::vector<ImportedMeeting>& meetings) {
    std::erase_if(meetings, [&](const ImportedMeeting& meeting) {
      const bool unreadable = holds_unreadable(meeting.identifier) || holds_unreadable(meeting.title) ||
                              std::ranges::any_of(meeting.participants, holds_unreadable);
      if (unreadable) note_unreadable(meeting, "listing");
      return unreadable;
    });
  }

  void note_unreadable(const ImportedMeeting& meeting, std::string_view where) {
    log_ += fmt::format("meeting left out: its {} is not valid UTF-8\n", where);
    unreadable_.push_back(shown_title(meeting.title));
  }

  // The title as a person reads it, with U+FFFD where the bytes were not UTF-8.
  static std::string shown_title(std::string_view title) {
    std::string shown;
    // Steps over a whole mark at once and otherwise copies byte by byte, so a title of A, mark, B
    // is shown as A, U+FFFD, B.
    for (std::size_t at = 0; at < title.size();) {
      if (title.substr(at).starts_with(kUnreadableMark)) {
        shown += "\uFFFD";
        at += kUnreadableMark.size();
      } else {
        shown += title[at++];
      }
    }
    return shown;
  }

  // Needs at least one entry in `unreadable_`, as both wordings quote the first title; run_steps
  // checks that before calling.
  base::Sentence unreadable_notice() const {
    if (unreadable_.size() == 1)
      return base::sentence("{0} sent the meeting \u201c{1}\u201d with text that is not valid UTF-8, so it was not "
                            "imported.",
                            brand_, unreadable_.front());
    return base::sentence("{0} sent {1} meetings with text that is not valid UTF-8, so they were not imported; the "
                          "first is \u201c{2}\u201d.",
                          brand_, std::to_string(unreadable_.size()), unreadable_.front());
  }

  static bool transcript_unreadable(const transcript_import::ImportedTranscript& transcript) {
    return std::ranges::any_of(transcript.segments, [](const transcript_import::ImportedSegment& segment) {
      return holds_unreadable(segment.text) || (segment.speaker && holds_unreadable(*segment.speaker));
    });
  }

  // Records why a sync ends early and when to try again. The caller still has to return; returning
  // ok() afterwards is what makes it a notice rather than a failure.
  void stop_with(SyncOutcome& outcome, std::string notice, std::chrono::milliseconds retry) {
    outcome.notice = std::move(notice);
    outcome.retry_after = retry;
  }
  void stop_with(SyncOutcome& outcome, base::Sentence notice, std::chrono::milliseconds retry) {
    stop_with(outcome, notice.text(), retry);
    outcome.notice_sentence = std::move(notice);
  }

  // Fetches and saves the meetings one at a time, so those saved before a stop or an error stay
  // saved and the next sync finds them known. `connection` is replaced in place when the sign-in
  // is renewed midway. Returning ok() does not mean that the whole list was worked through.
  Result<void, SyncError> import_meetings(McpConnection& connection, const McpTool& tool,
                                          store::StoreHandle& store,
                                          const std::vector<ImportedMeeting>& meetings, std::size_t new_count,
                                          SyncOutcome& outcome) {
    const std::uint64_t total = meetings.size();
    bool shapes_logged = false;
    for (std::size_t done = 0; done < meetings.size(); ++done) {
      const ImportedMeeting& meeting = meetings[done];
      if (imports_.stopping().load(std::memory_order_acquire)) {
        stop_with(outcome, base::sentence("{0} sync stopped because Corvalune is closing.", brand_),
                  timings().short_retry);
        return ok();
      }
      // A superseded sync needs no notice: apply_result finds the generation changed and discards
      // the outcome.
      if (superseded()) return ok();
      report_progress(done, total);
      auto arguments = transcript_arguments(tool, meeting.identifier);
      if (!arguments)
        return fail(uncoded, base::sentence("{0}'s transcript tool takes no meeting identifier.", brand_));
      auto reply = connection.call_tool(tool.name, *arguments);
      // The token can run out during a long import. It is renewed once for this meeting and the
      // call repeated on a new connection, since the old one was opened with the old token. Any
      // error after that ends the whole sync as a failure.
      if (!reply && reply.error().is(McpFailure::unauthorized)) {
        TRY(refresh());
        auto reopened = open();
        if (!reopened) return failed_again(reopened.error(), brand_);
        connection = std::move(*reopened);
        auto again = transcript_arguments(tool, meeting.identifier);
        reply = connection.call_tool(tool.name, again.value_or(nlohmann::json::object()));
        if (!reply) return failed_again(reply.error(), brand_);
      }
      if (!reply) {
        // A rate limit is told by the reply's status or code, never by words a server may use otherwise.
        if (reply.error().is(McpFailure::rate_limited)) {
          stop_with(outcome,
                    base::sentence("{0} asked Corvalune to slow down; the rest will follow.", brand_),
                    timings().short_retry);
          return ok();
        }
        // Other failures cost only this meeting. Nothing is saved under its digest, so a new
        // meeting is still new at the next sync and is tried again.
        log_ += fmt::format("transcript call failed: {}\n", reply.error().message());
        ++outcome.without_transcript;
        continue;
      }
      // Only the first reply's shape is logged, even when that reply reports an error, so the log
      // does not grow with each meeting.
      if (!shapes_logged) {
        for (const auto& record : reply->records) log_ += fmt::format("transcript reply shape {}\n", describe_shape(record));
        shapes_logged = true;
      }
      if (reply->is_error) {
        ++outcome.without_transcript;
        continue;
      }
      auto transcript = transcript_from_records(reply->records);
      if (!transcript) {
        ++outcome.without_transcript;
        continue;
      }
      if (transcript_unreadable(*transcript)) {
        note_unreadable(meeting, "transcript");
        continue;
      }
      const std::int64_t started_at =
          start_from_records(meeting.start, reply->records).value_or(base::clock().unix_seconds());
      // The same form as the prefix run_steps looks digests up by. If the two differed, saved
      // meetings would not be recognised and would be imported again.
      const std::string digest = fmt::format("{}:{}", source_word(job_.source), meeting.identifier);
      std::optional<store::LinkedMeeting> link;
      if (!meeting.participants.empty()) link = meeting_link(digest, meeting);
      // A disconnect while the transcript was on its way: nothing more is saved for the source.
      if (superseded()) return ok();
      const bool replace = done >= new_count;
      auto saved = save_imported_meeting(store, meeting.title, *transcript, origin_index(job_.source), digest, started_at,
                                         link, meeting.fingerprint, replace);
      if (saved) {
        // A replaced meeting is not counted as imported, but its recording is still reported,
        // since its content may be new.
        if (!replace) ++outcome.imported;
        if (imports_.host().recording_saved) imports_.host().recording_saved(saved->recording_id);
        continue;
      }
      // The next meeting would meet the same open recording, so the sync stops here and tries
      // again after the short retry instead of going through the rest of the list.
      if (saved.error().is(SaveRefusal::recording_open)) {
        stop_with(outcome, "Waiting for the current recording to finish before importing more.", timings().short_retry);
        return ok();
      }
      if (saved.error().is(SaveRefusal::already_imported)) continue;
      // Any other save failure also ends the loop, as a notice with its own delay. The source
      // itself answered, so the slot stays connected rather than failing.
      log_ += fmt::format("save failed: {}\n", saved.error().message());
      if (auto said = saved.error().failure.whole_sentence(); said.has_values())
        stop_with(outcome, std::move(said), timings().after_failed_save);
      else
        stop_with(outcome, saved.error().message(), timings().after_failed_save);
      return ok();
    }
    return ok();
  }

  ConnectedImports& imports_;
  SyncJob job_;
  std::string_view brand_;
  const ImportSourceSpec& spec_;
  std::string log_;
  std::vector<std::string> unreadable_;  // the titles of the meetings left out for their bytes, as shown
  integrations::HttpClient client_;

 public:
  std::stop_token stop_;
};

// Publishes a finished sync to its slot, unless the slot has moved on. The diagnostics log is
// written either way. The store's count and the credential home are obtained before the lock is
// taken, which keeps that work out of the locked part.
void apply_result(ConnectedImports& imports, const SyncJob& job, SyncResult result) {
  const bool failed = std::holds_alternative<SyncFailure>(result);
  if (failed) {
    const auto& failure = std::get<SyncFailure>(result);
    write_diagnostics(imports, job.source, fmt::format("{}\nfailed: {}\n", failure.log, failure.message));
  } else {
    write_diagnostics(imports, job.source, std::get<SyncOutcome>(result).log);
  }
  const WorkerTimings& timings = imports.host().timings;
  const std::uint64_t imported = imports.imported_count(job.source);
  const auto home = imports.credential_home();
  auto applied = imports.slots().with_locked([&](Slots& slots) {
    SourceSlot& slot = slots[slot_index(job.source)];
    // Leaves everything in the slot alone, including the flags, because it now belongs to whatever
    // increased the generation.
    if (slot.generation != job.generation) return false;
    const auto now = base::clock().monotonic_now();
    slot.imported = imported;
    slot.progress.reset();
    slot.sync_running = false;
    if (failed) {
      const auto& failure = std::get<SyncFailure>(result);
      slot.error = failure.message;
      slot.error_sentence = failure.sentence;
      if (failure.sign_in_again) {
        slot.phase = SourcePhase::expired;
        // With no due time the worker passes over this slot, so a refused sign-in is not tried
        // again and again.
        slot.next_sync_due.reset();
      } else {
        slot.phase = SourcePhase::failing;
        slot.next_sync_due = now + timings.after_failure;
      }
      return true;
    }
    auto& outcome = std::get<SyncOutcome>(result);
    // Usually refresh() has already put renewed tokens in the slot, so nothing differs and nothing
    // is written. If the slot still holds the old token, the new one is saved here, under the lock
    // and after the generation check. A new account label alone updates the slot but causes no
    // keychain write.
    const bool changed = !slot.credentials || outcome.credentials.access_token != slot.credentials->access_token ||
                         outcome.credentials.refresh_token != slot.credentials->refresh_token ||
                         outcome.credentials.account != slot.credentials->account;
    if (changed && (outcome.credentials.access_token != job.credentials.access_token ||
                    outcome.credentials.refresh_token != job.credentials.refresh_token))
      base::ignore_failure(save_credentials(home, outcome.credentials), "the slot keeps the renewed sign-in");
    slot.credentials = std::move(outcome.credentials);
    slot.without_transcript = outcome.without_transcript;
    slot.last_sync_at = base::clock().unix_seconds();
    slot.phase = SourcePhase::connected;
    if (outcome.notice) {
      slot.error = outcome.notice;
      slot.error_sentence = outcome.notice_sentence;
      slot.next_sync_due = now + outcome.retry_after;
    } else {
      slot.error.reset();
      slot.next_sync_due = now + timings.after_success;
    }
    return true;
  });
  if (applied) imports.announce();
}

}  // namespace

// Syncs run on this thread itself, so a source that becomes due during another's sync waits until
// that one ends. After each sync the slots are looked at afresh without waiting.
void run_worker(ConnectedImports& imports, std::stop_token stop) {
  const WorkerTimings& timings = imports.host().timings;
  while (!imports.stopping().load(std::memory_order_acquire)) {
    struct Pick {
      std::optional<SyncJob> job;
      std::chrono::milliseconds wait{0};
    };
    // Finding a due slot and marking it as running happen under one lock, so no other thread can
    // change the slot in between. The first due slot in array order wins; if there is none, the
    // result is how long to wait.
    auto pick = imports.slots().with_locked([&](Slots& slots) {
      Pick chosen;
      const auto now = base::clock().monotonic_now();
      std::optional<std::chrono::steady_clock::duration> soonest;
      for (SourceSlot& slot : slots) {
        if (!slot.next_sync_due) continue;
        if (slot.credentials && !slot.signing_in && !slot.sync_running && *slot.next_sync_due <= now) {
          slot.sync_running = true;
          slot.phase = SourcePhase::syncing;
          slot.error.reset();
          // Cleared while the sync runs; apply_result sets the next due time from how the sync
          // ended.
          slot.next_sync_due.reset();
          chosen.job = SyncJob{*slot.credentials, slot.generation, slot.source};
          return chosen;
        }
        // A slot that is due but cannot start, for instance during a sign-in, gives 0 here instead
        // of a negative time.
        const auto left = *slot.next_sync_due > now ? *slot.next_sync_due - now : std::chrono::steady_clock::duration(0);
        soonest = soonest ? std::min(*soonest, left) : left;
      }
      chosen.wait = soonest ? std::chrono::duration_cast<std::chrono::milliseconds>(*soonest) : timings.idle_wait;
      // The floor keeps the loop from spinning when the nearest time is 0 or is cut to 0 by
      // rounding down to milliseconds. With defaults, due times 15 and 2 minutes away give a 2
      // minute wait, 0 gives 50 ms, and no due time gives an hour.
      chosen.wait = std::max(chosen.wait, timings.shortest_wait);
      return chosen;
    });
    if (pick.job) {
      imports.announce();
      Sync sync(imports, *pick.job);
      sync.stop_ = stop;
      apply_result(imports, *pick.job, sync.run());
      continue;
    }
    // Woken early when a source becomes due (a sync asked for, a sign-in finished) or at exit.
    const auto deadline = std::chrono::steady_clock::now() + pick.wait;
    auto waited = imports.slots().wait_until(
        [&](const Slots& slots) {
          if (imports.stopping().load(std::memory_order_acquire)) return true;
          const auto now = base::clock().monotonic_now();
          // The same test as the pick above, and the two have to stay in step: a looser one here
          // would wake the loop with nothing to pick, a stricter one would leave a due source
          // until the deadline.
          return std::any_of(slots.begin(), slots.end(), [&](const SourceSlot& slot) {
            return slot.credentials && !slot.signing_in && !slot.sync_running && slot.next_sync_due &&
                   *slot.next_sync_due <= now;
          });
        },
        deadline, [](Slots&, bool) {});
    // Without a working wait the loop could only spin, so the worker reports the error and ends.
    if (!waited) {
      fmt::print(stderr, "[corvalune] {}\n", waited.error().text());
      return;
    }
  }
}

}  // namespace corvalune::connected_import
