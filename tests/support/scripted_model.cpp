/*
 * Stands in for the language model behind the bridge, answering its commands from a list of
 * scripted replies. The constructor installs a link that hands each command to on_command, which
 * records it, picks a reply and sends events back through the bridge at once, later from a thread,
 * or not at all until a cancel. The script and the records are shared with the test and changed
 * only under the lock, while events and the test's own callback run outside it. Replies should be
 * added before the request they are meant for.
 */
#include "support/scripted_model.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "language_model/bridge.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;

std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A condition left unset matches anything, so a reply with none set answers every request. `stage`
// is compared with the start of the request's id.
bool matches(const ScriptedModel::Reply& reply, const ScriptedModel::Request& request) {
  return (!reply.consumer || *reply.consumer == request.consumer) &&
         (!reply.stage || request.id.starts_with(*reply.stage)) &&
         (!reply.system_prefix || request.system.starts_with(*reply.system_prefix)) &&
         (!reply.user_prefix || request.user.starts_with(*reply.user_prefix));
}

Json error_event(const std::string& id, const std::string& text, bool retryable, bool cancelled = false) {
  Json event{{"event", "llm_error"}, {"id", id}, {"text", text}, {"retryable", retryable}};
  if (cancelled) event["cancelled"] = true;
  return event;
}

}  // namespace

ScriptedModel::ScriptedModel(std::shared_ptr<language_model::LanguageModelBridge> bridge)
    : bridge_(std::move(bridge)) {
  (void)bridge_->set_provider(language_model::LocalProvider::built_in);
  // The link holds its own share of the call counters. It counts itself in before checking
  // `closed`, and the destructor does the reverse, so either the call sees the model closed or the
  // destructor sees the call and waits.
  bridge_->install_capture_service_link([this, calls = calls_](const Json& command) -> Result<void> {
    calls->running.fetch_add(1);
    if (!calls->closed.load()) on_command(command);
    calls->running.fetch_sub(1);
    return ok();
  });
}

ScriptedModel::~ScriptedModel() {
  bridge_->clear_capture_service_link();
  // A command that got past the link before it was cleared finishes before this model goes.
  calls_->closed.store(true);
  while (calls_->running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The threads are moved out first so that stopping and joining them happens without the lock
  // held.
  auto threads = delayed_.try_with_locked([](auto& held) { return std::move(held); });
  if (threads) threads->clear();  // each stops and joins
}

ScriptedModel& ScriptedModel::add(Reply reply) {
  state_->with_locked([&](State& state) { state.replies.push_back(std::move(reply)); });
  return *this;
}

std::vector<ScriptedModel::Request> ScriptedModel::requests() const {
  return state_->with_locked([](State& state) { return state.requests; });
}

std::vector<Json> ScriptedModel::commands() const {
  return state_->with_locked([](State& state) { return state.commands; });
}

void ScriptedModel::on_command(const Json& command) {
  const std::string name = text_of(command, "command");
  if (name == "llm_cancel") {
    const std::string id = text_of(command, "id");
    // Removing the id and recording the cancel are one step, so a hanging request gets a single
    // cancelled event. A cancel for any other id is only recorded.
    auto was_hanging = state_->with_locked([&](State& state) {
      state.commands.push_back(command);
      return std::erase(state.hanging, id) > 0;
    });
    if (was_hanging) {
      (void)bridge_->handle_event(error_event(id, "The request was cancelled.", false, true));
    }
    return;
  }
  if (name != "llm_generate") {
    state_->with_locked([&](State& state) { state.commands.push_back(command); });
    return;
  }
  Request request;
  request.id = text_of(command, "id");
  request.consumer = text_of(command, "consumer");
  request.priority = text_of(command, "priority");
  request.system = text_of(command, "system");
  request.user = text_of(command, "user");
  request.max_tokens = command.value("max_tokens", std::uint64_t{0});
  request.temperature = command.value("temperature", Json());
  request.output_schema = command.value("output_schema", Json());
  request.stream = command.value("stream", false);
  // The first reply in the order added that matches and has uses left wins. With a `times` of 1
  // followed by a catch-all, the first matching request gets the former and the second the latter.
  // The reply is copied out, so later additions cannot move it while it is in use.
  auto chosen = state_->with_locked([&](State& state) -> std::optional<Reply> {
    state.commands.push_back(command);
    state.requests.push_back(request);
    auto found = std::ranges::find_if(state.replies, [&](const Reply& reply) {
      return (!reply.times || *reply.times > 0) && matches(reply, request);
    });
    if (found == state.replies.end()) return std::nullopt;
    if (found->times) --*found->times;
    // Registered before `while_out` runs, so a cancel sent from that callback already finds the
    // request hanging.
    if (found->hang) state.hanging.push_back(request.id);
    return *found;
  });
  if (!chosen) {
    (void)bridge_->handle_event(error_event(request.id, std::string(kNoScriptedReply), false));
    return;
  }
  const Reply reply = *chosen;
  if (reply.while_out) reply.while_out();
  if (reply.hang) return;
  if (reply.delay.count() == 0) return answer(request, reply);
  // Answers later on a thread of its own, as a model that takes its time.
  delayed_.with_locked([&](auto& threads) {
    // The request and reply are captured by copy because on_command returns long before the delay
    // is over.
    threads.push_back(std::make_unique<base::NamedThread>("scripted-model", [this, request, reply](std::stop_token stop) {
      // A stop during the delay, as when the model is destroyed, ends the thread without any
      // event.
      if (base::sleep_unless_stopped(stop, reply.delay)) answer(request, reply);
    }));
  });
}

// An error takes the place of both deltas and result. Deltas go only to requests that asked for
// streaming, and the final text comes from `text`, not from joining the pieces.
void ScriptedModel::answer(const Request& request, const Reply& reply) {
  if (reply.error) {
    (void)bridge_->handle_event(error_event(request.id, *reply.error, reply.retryable, reply.cancelled));
    return;
  }
  if (request.stream) {
    for (const auto& piece : reply.deltas) {
      (void)bridge_->handle_event(Json{{"event", "llm_delta"}, {"id", request.id}, {"text", piece}});
    }
  }
  (void)bridge_->handle_event(Json{{"event", "llm_result"}, {"id", request.id}, {"text", reply.text}});
}

}  // namespace corvalune::testing
