/*
 * Turns mode changes and transcript growth into passes on one background worker, and reports the
 * result to the page as JSON. Requests go through spawn_pass, which sets a pending flag;
 * worker_loop takes it and calls run_assistance_pass. Callers and worker share atomics and
 * separately locked values, so a reset is marked by raising generation_, which still_current
 * compares with the number a pass began with. run_on has to come before the first pass, and stop
 * ends the worker before the members it uses are destroyed.
 */
#include "summary/live_assistance/live.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/stop_wakes_waiters.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "shell/shell.h"
#include "store/store_handle.h"

namespace corvalune::summary {
namespace {

bool is_on(LiveAssistanceMode mode) {
  return mode == LiveAssistanceMode::summary || mode == LiveAssistanceMode::agenda;
}

}  // namespace

std::string_view mode_name(LiveAssistanceMode mode) {
  switch (mode) {
    case LiveAssistanceMode::summary:
      return "summary";
    case LiveAssistanceMode::agenda:
      return "agenda";
    case LiveAssistanceMode::off:
      break;
  }
  return "off";
}

// Matching is exact and case-sensitive: "agenda" gives the agenda mode, "Agenda" gives none. The
// three words must stay the same as those mode_name writes.
std::optional<LiveAssistanceMode> parse_mode(std::string_view text) {
  if (text == "off") return LiveAssistanceMode::off;
  if (text == "summary") return LiveAssistanceMode::summary;
  if (text == "agenda") return LiveAssistanceMode::agenda;
  return std::nullopt;
}

// Optional values that are not set are written as null rather than left out, so the page finds the
// same keys in every state.
std::string state_json(const SummaryState& state) {
  using Json = nlohmann::ordered_json;
  const Json object = {{"mode", mode_name(state.mode)},
                       {"text", state.text},
                       {"spans", state.spans},
                       {"running", state.running},
                       {"enabled", state.enabled},
                       {"detail", state.detail ? Json(*state.detail) : Json()},
                       {"updated_ms", state.updated_ms ? Json(*state.updated_ms) : Json()},
                       {"agenda", state.agenda ? Json(*state.agenda) : Json()},
                       {"agenda_enabled", state.agenda_enabled}};
  return base::json::to_compact_string(object);
}

// Running holds a template by value, not an optional one, so it starts with the first built-in
// template; restart goes back to the same one. The built-in list must therefore not be empty.
SummaryManager::SummaryManager(LiveServices services)
    : services_(std::move(services)),
      running_state_(Running{{}, {}, summary_templates::builtin_templates().front(), std::nullopt}) {
  generate = [this](const language_model::ModelClient& client, const std::string& id,
                    const language_model::ModelPrompt& prompt) {
    // Checked at every request, so a pass with several model calls gets "cancelled" for the next
    // one once request_stop has run.
    if (stopping_.load(std::memory_order_acquire)) return language_model::ModelOutcome::cancelled();
    return language_model::generate(client, id, prompt);
  };
}

SummaryManager::~SummaryManager() {
  stop();
}

void SummaryManager::request_stop() {
  stopping_.store(true, std::memory_order_release);
}

void SummaryManager::stop() {
  request_stop();
  // The thread is moved out under the lock and joined after the lock is released, so the join does
  // not hold up others that need worker_. A second call, such as the destructor's after an
  // explicit stop, finds null and returns.
  std::unique_ptr<base::NamedThread> worker;
  base::ignore_failure(
      worker_.try_with_locked([&](std::unique_ptr<base::NamedThread>& held) { worker.swap(held); }),
      "a failed lock leaves no worker to join");
  if (!worker) return;
  worker->request_stop();
  work_.notify_all();
  worker->join();
}

SummaryState SummaryManager::snapshot() const {
  SummaryState state;
  state.mode = mode();
  state.running = running_.load();
  state.enabled = is_on(state.mode);
  state.agenda_enabled = state.mode == LiveAssistanceMode::agenda;
  state.updated_ms = updated_ms_.with_locked_const([](const auto& value) { return value; });
  state.detail = detail_.with_locked_const([](const auto& value) { return value; });
  // Text and span count are copied under one lock, so they belong together; the other fields are
  // read separately and may be from a slightly different moment.
  auto copied = running_state_.with_locked_const(
      [](const Running& r) { return std::pair<std::string, std::uint64_t>(r.text, r.spans.size()); });
  state.spans = copied.second;
  // Both modes keep their result in the same Running text, and the mode decides which field
  // carries it. An empty text in agenda mode leaves agenda unset, which state_json writes as null.
  if (state.mode == LiveAssistanceMode::summary) state.text = copied.first;
  if (state.mode == LiveAssistanceMode::agenda && !copied.first.empty()) state.agenda = copied.first;
  return state;
}

void SummaryManager::restart() {
  // Raised before anything is cleared, so that a pass checking still_current from here on finds
  // itself outdated.
  generation_.fetch_add(1);
  last_pass_words_.store(0);
  running_state_.with_locked([](Running& r) {
    r.spans.clear();
    r.text.clear();
    r.meeting_key.reset();
    r.chosen = summary_templates::builtin_templates().front();
  });
  detail_.with_locked([](auto& value) { value.reset(); });
  updated_ms_.with_locked([](auto& value) { value.reset(); });
  last_pass_at_ms_.with_locked([](auto& value) { value.reset(); });
}

void SummaryManager::set_detail(std::optional<std::string> text) {
  detail_.with_locked([&](auto& value) { value = std::move(text); });
}

void SummaryManager::emit(const SummaryState& state) {
  if (!services_.shell.has()) return;
  base::ignore_failure(services_.shell().emit(kSummaryEvent, state_json(state), "main"),
                       "a page that is gone reads the state when it opens");
}

void SummaryManager::run_on(base::Slot<store::StoreHandle>& store,
                            base::Slot<language_model::LanguageModelBridge>& language_model,
                            std::function<std::optional<store::LinkedMeeting>()> current_meeting) {
  // The slots are kept as plain pointers, not owned, so they must outlive the manager's use of
  // them. These fields have no lock, which is why they are set before another thread can read
  // them.
  services_.store = &store;
  services_.language_model = &language_model;
  services_.current_meeting = std::move(current_meeting);
}

std::shared_ptr<store::StoreHandle> SummaryManager::opened_store() const {
  return services_.store ? services_.store->get() : nullptr;
}

std::shared_ptr<language_model::LanguageModelBridge> SummaryManager::model_bridge() const {
  return services_.language_model ? services_.language_model->get() : nullptr;
}

bool SummaryManager::live_assistance_enabled() {
  auto store = opened_store();
  if (!store || !store->is_open()) return false;
  const auto open = store->recording_in_progress();
  if (!open) return false;
  const LiveAssistanceMode current = mode();
  if (current == LiveAssistanceMode::summary) return true;
  if (current != LiveAssistanceMode::agenda || !services_.expected_agenda) return false;
  std::optional<std::string> key;
  // With no meeting the key stays empty and is still passed on; expected_agenda decides what that
  // means.
  if (auto meeting = meeting_for_recording(*open)) key = meeting->key;
  return services_.expected_agenda(key).has_value();
}

std::optional<store::LinkedMeeting> SummaryManager::meeting_for_recording(std::int64_t recording_id) {
  if (services_.current_meeting) {
    if (auto meeting = services_.current_meeting()) return meeting;
  }
  auto store = opened_store();
  if (!store || !store->is_open()) return std::nullopt;
  auto linked = store->session_meeting(recording_id);
  if (!linked) return std::nullopt;  // a read error counts as no meeting
  return *linked;
}

SummaryState SummaryManager::set_live_assistance(LiveAssistanceMode mode) {
  const auto old = static_cast<LiveAssistanceMode>(mode_.exchange(static_cast<std::uint8_t>(mode)));
  bool found_running = false;
  if (old != mode) {
    // A pass running across a mode change belongs to the old generation. spawn_pass would refuse
    // while it runs, so the wish for a new pass is left in rerun_requested_ instead. Choosing the
    // same mode again resets nothing and just asks for another pass.
    found_running = running_.load();
    if (found_running) rerun_requested_.store(true);
    restart();
  }
  if (is_on(mode)) {
    if (live_assistance_enabled()) {
      if (auto bridge = model_bridge()) {
        base::ignore_failure(bridge->request(nlohmann::json{
                                 {"command", "preload"},
                                 {"consumer", language_model::kConsumerSummary},
                                 {"id", "summary-preload-" + std::to_string(bridge->next_request_number())},
                                 {"priority", "background"}}),
                             "the pass asks for the model again and shows why it is missing");
      }
    }
    if (!found_running) spawn_pass();
  }
  return snapshot();
}

void SummaryManager::transcript_grew(std::uint64_t words) {
  // After a reset the stored count is 0, so an empty transcript (0 >= 0) does not start the clock.
  // The same count as at the last paced start brings no new pass either.
  if (!is_on(mode()) || running_.load() || last_pass_words_.load() >= words) return;
  const std::int64_t now = base::clock().unix_millis();
  // Test and update share one lock, so two callers cannot both claim the same interval. Example:
  // growth at 10,000 ms sets the clock, growth at 40,000 is too early (30,000 < 45,000), and
  // growth at 55,000 starts a pass.
  auto start = last_pass_at_ms_.with_locked([&](std::optional<std::int64_t>& at) {
    if (!at) {
      // The first pass after a reset comes one interval after the transcript first grows.
      at = now;
      return false;
    }
    if (now - *at < kPacingIntervalMs) return false;
    at = now;
    last_pass_words_.store(words);
    return true;
  });
  if (start) spawn_pass();
}

void SummaryManager::end_of_recording() {
  // The mode goes off before the reset, so the state sent afterwards has mode "off", empty text
  // and no spans.
  mode_.store(static_cast<std::uint8_t>(LiveAssistanceMode::off));
  rerun_requested_.store(false);
  restart();
  emit(snapshot());
}

void SummaryManager::preload_after_restart() {
  if (!live_assistance_enabled()) return;
  auto bridge = model_bridge();
  if (!bridge) return;
  base::ignore_failure(bridge->request(nlohmann::json{
                           {"command", "preload"},
                           {"consumer", language_model::kConsumerSummary},
                           {"id", "summary-resume-" + std::to_string(bridge->next_request_number())},
                           {"priority", "background"}}),
                       "the next pass asks for the model again and shows why it is missing");
}

void SummaryManager::spawn_pass() {
  if (stopping_.load(std::memory_order_acquire) || running_.load()) return;
  // The thread is created under the lock, so two simultaneous first requests do not create two
  // workers.
  worker_.with_locked([&](std::unique_ptr<base::NamedThread>& worker) {
    if (!worker)
      worker = std::make_unique<base::NamedThread>("live-assistance",
                                                   [this](std::stop_token stop) { worker_loop(stop); });
  });
  // A flag, not a counter: several requests made before the worker wakes become one pass.
  work_.with_locked([](Work& work) { work.pending = true; });
  work_.notify_all();
}

void SummaryManager::worker_loop(std::stop_token stop) {
  const base::StopWakesWaiters stop_wakes(work_, stop);
  while (!stop.stop_requested()) {
    // Asleep until a new pass or the stop.
    auto take = work_.wait([&](const Work& work) { return work.pending || stop.stop_requested(); },
                           [](Work& work) {
                             // Pending turns into busy in one locked step, so wait_idle cannot see
                             // a gap between a queued pass and a running one.
                             const bool pending = work.pending;
                             work.pending = false;
                             work.busy = pending;
                             return pending;
                           });
    if (!take) return;
    // Woken by the stop with nothing queued; the loop condition then ends the thread.
    if (!*take) continue;
    if (!stop.stop_requested() && !stopping_.load(std::memory_order_acquire)) run_assistance_pass();
    // Cleared even when the pass was skipped because of a stop, otherwise wait_idle would wait
    // until its limit.
    work_.with_locked([](Work& work) { work.busy = false; });
    work_.notify_all();
  }
}

bool SummaryManager::wait_idle(std::chrono::milliseconds limit) {
  auto idle =
      work_.wait_until([](const Work& work) { return !work.pending && !work.busy; },
                       std::chrono::steady_clock::now() + limit, [](Work&, bool ready) { return ready; });
  // False when the limit passes first, and also when the wait gives no result.
  return idle.value_or(false);
}

bool SummaryManager::still_current(std::uint64_t generation) const {
  // Example: a pass begun at generation 4 is outdated once restart makes it 5. The mode test also
  // catches a switch to off in the moment before restart raises the number.
  return generation_.load() == generation && is_on(mode());
}

}  // namespace corvalune::summary
