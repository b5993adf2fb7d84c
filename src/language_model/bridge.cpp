// Requests: reading a model request and carrying it out with the selected provider, the capture service
// link, failing every waiting generation at once, and cancellation.

#include "language_model/bridge.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "language_model/selection.h"
#include "language_model/texts.h"

namespace corvalune::language_model {
namespace {

using Json = nlohmann::json;

std::string missing_key(std::string_view key) {
  return fmt::format(fmt::runtime(kMissingKeyFormat), key);
}

// A value of another type is reported just like an absent key, while an empty string is accepted.
Result<std::string> required_string(const Json& request, std::string_view key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return fail(uncoded, missing_key(key));
  return it->get<std::string>();
}

// A non-negative integer token limit; with Ollama it must also fit 32 bits.
Result<std::uint64_t> token_limit(const Json& request, bool ollama) {
  auto it = request.find("max_tokens");
  if (it == request.end() || !it->is_number_integer()) return fail(uncoded, std::string(kNoTokenLimitText));
  // A Json value built from a signed integer keeps the signed type even when it is positive, so
  // the sign has to be tested before the conversion to unsigned.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return fail(uncoded, std::string(kNoTokenLimitText));
  const auto limit = it->get<std::uint64_t>();
  // The Ollama job stores the limit in 32 bits; without this test 4294967296 would be narrowed to
  // 0.
  if (ollama && limit > std::numeric_limits<std::uint32_t>::max())
    return fail(uncoded, std::string(kNoTokenLimitText));
  return limit;
}

double temperature_of(const Json& request) {
  auto it = request.find("temperature");
  if (it == request.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// An explicit null means the same as no schema. Any other value is passed on unexamined.
std::optional<Json> schema_of(const Json& request) {
  auto it = request.find("output_schema");
  if (it == request.end() || it->is_null()) return std::nullopt;
  return *it;
}

bool stream_of(const Json& request) {
  auto it = request.find("stream");
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

// Unlike the token limit, a missing, negative or non-integer count is read as 0 and does not fail
// the request.
std::uint64_t pending_of(const Json& request) {
  auto it = request.find("pending");
  if (it == request.end() || !it->is_number_integer()) return 0;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
  return it->get<std::uint64_t>();
}

// Builds a complete new record, so no progress, error or model name of the previous provider
// lingers after a switch.
LanguageModelStatus record_for(LocalProvider provider, const std::string& ollama_model) {
  LanguageModelStatus status;
  switch (provider) {
    case LocalProvider::off:
      status.provider = "off";
      status.text = std::string(kOffText);
      status.runtime_state = RuntimeState::missing;
      status.runtime_required = true;
      break;
    case LocalProvider::built_in:
      status = LanguageModelStatus::built_in(std::string(kCheckingBuiltInText));
      break;
    case LocalProvider::ollama:
      status.provider = "ollama";
      status.model = ollama_model;
      status.text = std::string(kCheckingOllamaText);
      status.runtime_state = RuntimeState::checking;
      break;
  }
  return status;
}

}  // namespace

LanguageModelBridge::LanguageModelBridge(OllamaProvider ollama, ModelContext context, BridgeTimings timings)
    : ollama_(std::move(ollama)),
      context_(std::move(context)),
      timings_(timings),
      status_(LanguageModelStatus::built_in(std::string(kCheckingBuiltInText))),
      ollama_model_(std::string(kDefaultOllamaModel)) {}

LanguageModelBridge::~LanguageModelBridge() {
  stop();
}

// Dispatches on "command" and then on the selected provider: the built-in model is reached through
// the capture service link, Ollama through the job queue. For "generate", success means only that
// the work was handed over; its outcome is delivered through pending_.
Result<void> LanguageModelBridge::request(const Json& request) {
  if (!request.is_object()) return fail(uncoded, std::string(kMissingCommandNameText));
  auto name = request.find("command");
  if (name == request.end() || !name->is_string()) return fail(uncoded, std::string(kMissingCommandNameText));
  const std::string command = name->get<std::string>();
  // Handled before the provider is looked at, so it also succeeds when the provider is off.
  if (command == "status") {
    refresh_status();  // the command answers nothing; callers read the status afterwards
    return ok();
  }
  auto priority = request.find("priority");
  // Anything but the exact string "background" counts as interactive, including a missing or
  // mistyped priority.
  const bool interactive = !(priority != request.end() && priority->is_string() &&
                             priority->get_ref<const std::string&>() == "background");
  auto consumer_it = request.find("consumer");
  const std::string consumer = consumer_it != request.end() && consumer_it->is_string()
                                   ? consumer_it->get<std::string>()
                                   : std::string(kConsumerDiscover);

  // Read once and used for the rest of the request, so a switch of provider halfway cannot send
  // one part to each backend.
  const LocalProvider selected = provider();
  if (selected == LocalProvider::off) return request_off(request, command);
  const bool built_in = selected == LocalProvider::built_in;

  if (command == "cancel") {
    const std::string id = TRY(required_string(request, "id"));
    // The flag is the one request_generate put into the job, so raising it reaches work that is
    // already queued. An unknown id has no flag and the cancellation still goes on.
    if (auto flag = pending_.lookup(id)) flag->store(true, std::memory_order_release);
    if (built_in)
      base::ignore_failure(send_command(Json{{"command", "llm_cancel"}, {"id", id}}),
                           "the request is completed as cancelled here whether or not the service heard");
    pending_.complete(id, ModelOutcome::cancelled());
    return ok();
  }
  if (command == "preload") {
    if (built_in) {
      // Set before the command leaves, so that an answer arriving during the send already finds it
      // set.
      retain_unanswered_.store(true, std::memory_order_release);
      return send_command(Json{{"command", "llm_retain"}, {"consumer", consumer}});
    }
    return enqueue(PreloadJob{ollama_model()}, interactive);
  }
  if (command == "release") {
    // Only the capture service is told about consumers letting go; with Ollama the command
    // succeeds without doing anything.
    if (built_in) return send_command(Json{{"command", "llm_release"}, {"consumer", consumer}});
    return ok();
  }
  if (command == "workload") {
    if (built_in) {
      return send_command(
          Json{{"command", "llm_workload"}, {"consumer", consumer}, {"pending", pending_of(request)}});
    }
    return ok();
  }
  if (command == "pull") {
    if (built_in) return send_command(Json{{"command", "llm_download"}});
    // The second field asks for a repair. A plain pull leaves it false, whereas prepare() fills it
    // from the status.
    return enqueue(PullJob{ollama_model(), false}, interactive);
  }
  if (command == "generate") return request_generate(request, selected, consumer, interactive);
  return fail(uncoded, std::string(kUnknownCommandPrefix) + command);
}

// Work that would need a model is refused, and giving something up still succeeds. Cancelling has
// to work here because a generation may have begun before the provider was switched off.
Result<void> LanguageModelBridge::request_off(const Json& request, const std::string& command) {
  if (command == "pull" || command == "preload") return fail(uncoded, std::string(kOffText));
  if (command == "release" || command == "workload") return ok();
  if (command == "cancel") {
    const std::string id = TRY(required_string(request, "id"));
    if (auto flag = pending_.lookup(id)) flag->store(true, std::memory_order_release);
    pending_.complete(id, ModelOutcome::cancelled());
    return ok();
  }
  if (command == "generate") {
    const std::string id = TRY(required_string(request, "id"));
    // The error goes to the caller, but whoever waits on this id is served by pending_ and would
    // otherwise keep waiting.
    pending_.complete(id, ModelOutcome::unavailable(std::string(kOffText)));
    return fail(uncoded, std::string(kOffText));
  }
  return fail(uncoded, std::string(kUnknownCommandPrefix) + command);
}

// The id must already be registered in pending_, since the cancellation flag comes from there.
// Both backends share the checks at the top; then Ollama gets a queued job and the built-in model
// a command line.
Result<void> LanguageModelBridge::request_generate(const Json& request, LocalProvider provider,
                                                   const std::string& consumer, bool interactive) {
  const std::string id = TRY(required_string(request, "id"));
  auto cancelled = pending_.lookup(id);
  // No entry means the request was finished, for example cancelled, before it got here, so no work
  // is started for it.
  if (!cancelled) return fail(uncoded, std::string(kCancelledBeforeQueueText));
  std::string system = TRY(required_string(request, "system"));
  std::string user = TRY(required_string(request, "user"));
  const bool ollama = provider == LocalProvider::ollama;
  const std::uint64_t max_tokens = TRY(token_limit(request, ollama));
  const double temperature = temperature_of(request);
  auto schema = schema_of(request);
  const bool stream = stream_of(request);

  if (ollama) {
    GenerateJob job;
    job.consumer = consumer;
    job.id = id;
    job.system = std::move(system);
    job.user = std::move(user);
    job.model = ollama_model();
    job.output_schema = std::move(schema);
    job.max_tokens = static_cast<std::uint32_t>(max_tokens);
    job.temperature = static_cast<float>(temperature);
    job.stream = stream;
    job.interactive = interactive;
    job.cancelled = std::move(cancelled);
    return enqueue(std::move(job), interactive);
  }

  // Optional values are sent as null and not left out. JSON cannot express NaN or infinity, so a
  // temperature that is not finite becomes null as well.
  Json line{{"command", "llm_generate"},
            {"id", id},
            {"consumer", consumer},
            {"system", std::move(system)},
            {"user", std::move(user)},
            {"max_tokens", max_tokens},
            {"temperature", std::isfinite(temperature) ? Json(temperature) : Json(nullptr)},
            {"stream", stream},
            {"priority", interactive ? "interactive" : "background"},
            {"output_schema", schema ? std::move(*schema) : Json(nullptr)}};
  if (auto sent = send_command(line); !sent) {
    // No answer can come for a command that was not sent, so the waiting request is completed here
    // with the reason.
    pending_.complete(id, ModelOutcome::unavailable(sent.error().text()));
    return sent;
  }
  return ok();
}

// Inspects the server only for Ollama and only while nothing is loading; otherwise the stored
// status is returned as it is.
LanguageModelStatus LanguageModelBridge::refresh_status() {
  if (provider() == LocalProvider::ollama && ollama_.inspect) {
    // Both values are taken under one lock so that they describe the same moment. If the revision
    // was 7 here and a preparation has moved it to 8 by the end of the inspection, the finding is
    // dropped.
    const auto [loading, seen] = status_.with_locked_const([](const LanguageModelStatus& s) {
      return std::pair{s.loading, s.state_revision.value};
    });
    if (!loading) {
      const std::string model = ollama_model();
      // Several readers refresh side by side, and a preparation may begin while this inspection waits
      // for the server: what it found is kept only if nothing has changed the status since it began,
      // so a download that started meanwhile is never reported as a model that is not installed.
      store_ollama_status_unless_changed(model, ollama_.inspect(model), seen);
    }
  }
  return status();
}

Result<void> LanguageModelBridge::send_command(const Json& command) {
  // The sender is called after the link's lock is released: a write may take a while.
  auto sender = link_.with_locked_const([](const CommandSender& s) { return s; });
  if (!sender) return fail(uncoded, std::string(kCaptureServiceNotRunningText));
  return (sender)(command);
}

void LanguageModelBridge::install_capture_service_link(CommandSender sender) {
  link_.with_locked([&](CommandSender& s) { s = std::move(sender); });
}

// Later commands fail with the "not running" text. A send already under way works on its own copy
// of the sender and is not interrupted.
void LanguageModelBridge::clear_capture_service_link() {
  link_.with_locked([](CommandSender& s) { s = nullptr; });
}

bool LanguageModelBridge::capture_service_connected() const {
  return link_.with_locked_const([](const CommandSender& s) { return static_cast<bool>(s); });
}

// Hands the status change to fail_all along with the outcome, so the waiting requests and the
// status carry the same message. Clearing runtime_required keeps prepare() from refusing a later
// attempt on that ground.
void LanguageModelBridge::fail_all_pending(const std::string& message) {
  pending_.fail_all(ModelOutcome::unavailable(message), [&] {
    write_status([&](LanguageModelStatus& status) {
      status.available = false;
      status.loading = false;
      status.local_only_required = false;
      status.repair_required = false;
      status.runtime_required = false;
      status.runtime_state = RuntimeState::running;
      status.text = message;
    });
  });
}

void LanguageModelBridge::cancel_request(const std::string& id) {
  if (auto flag = pending_.lookup(id)) flag->store(true, std::memory_order_release);
  base::ignore_failure(request(Json{{"command", "cancel"}, {"id", id}}),
                       "the request is completed as cancelled right after");
  // request() normally completes the id already, so this call is often the second one and relies
  // on complete() accepting a finished id. It matters when request() fails on its way.
  pending_.complete(id, ModelOutcome::cancelled());
}

// Only settles the waiting request; it neither raises the flag nor tells the service.
void LanguageModelBridge::complete_cancelled(const std::string& id) {
  pending_.complete(id, ModelOutcome::cancelled());
}

void LanguageModelBridge::write_status(const std::function<void(LanguageModelStatus&)>& change) {
  write_status_if([](const LanguageModelStatus&) { return true; }, change);
}

// Every status change in these methods passes through here. `still` and `change` run with the
// status lock held, so neither may call status() or write another status. Returns false, and
// notifies nobody, when `still` refuses.
bool LanguageModelBridge::write_status_if(const std::function<bool(const LanguageModelStatus&)>& still,
                                          const std::function<void(LanguageModelStatus&)>& change) {
  const bool written = status_.with_locked([&](LanguageModelStatus& status) {
    if (!still(status)) return false;
    change(status);
    // Stamped under the same lock as the change, which is what lets refresh_status recognise that
    // its finding is out of date.
    status.state_revision.value = status_revision_.changed();
    return true;
  });
  if (!written) return false;
  // The counter rises after the status is stored and before sleepers are woken, so a woken reader
  // that compares counters sees the difference and finds the new status.
  status_changes_.fetch_add(1, std::memory_order_acq_rel);
  base::wake_sleepers();
  // The status lock is released by now, so the listener may read status(). It runs under the
  // listener's own lock and must not install another listener from inside the call.
  base::ignore_failure(status_listener_.try_with_locked([](const std::function<void()>& listener) {
    if (listener) listener();
  }),
                       "whoever listens looks again within its longest rest");
  return true;
}

void LanguageModelBridge::set_status_listener(std::function<void()> listener) {
  base::ignore_failure(
      status_listener_.try_with_locked([&](std::function<void()>& slot) { slot = std::move(listener); }),
      "a poisoned lock reports itself at its next use");
}

void LanguageModelBridge::store_status(LanguageModelStatus status) {
  // The revision inside the given record does not matter, because the write stamps a new one over
  // it.
  write_status([&](LanguageModelStatus& stored) { stored = std::move(status); });
}

LocalProvider LanguageModelBridge::provider() const {
  return provider_.with_locked_const([](const LocalProvider& p) { return p; });
}

std::string LanguageModelBridge::ollama_model() const {
  return ollama_model_.with_locked_const([](const std::string& m) { return m; });
}

LanguageModelStatus LanguageModelBridge::status() const {
  LanguageModelStatus copy = status_.with_locked_const([](const LanguageModelStatus& s) { return s; });
  // Set on the copy, so it holds whatever record is stored, including one that was replaced as a
  // whole.
  copy.built_in_supported = true;
  return copy;
}

Result<void> LanguageModelBridge::set_provider(LocalProvider provider) {
  provider_.with_locked([&](LocalProvider& p) { p = provider; });
  // ollama_model() takes its lock inside the status lock. Code that holds the model lock must
  // therefore not ask for the status, or the two could block each other.
  write_status([&](LanguageModelStatus& status) { status = record_for(provider, ollama_model()); });
  if (provider == LocalProvider::built_in && capture_service_connected()) {
    // A failed send shows up in the status and not in the result: the choice of provider stands
    // either way. Without a connected service nothing is sent and the "checking" record remains.
    if (auto sent = send_command(Json{{"command", "llm_status"}}); !sent) {
      write_status([&](LanguageModelStatus& status) {
        status = LanguageModelStatus::built_in_stopped(sent.error().text());
      });
    }
  }
  return ok();
}

Result<void> LanguageModelBridge::set_ollama_model(std::string_view name) {
  // Validated before anything changes, so a refused name leaves both the stored model and the
  // status as they were.
  std::string model = TRY(validate_ollama_model_name(name));
  ollama_model_.with_locked([&](std::string& m) { m = model; });
  if (provider() == LocalProvider::ollama) {
    // What was found out concerned the previous model, so each finding is reset. With another
    // provider selected only the name is kept, and record_for uses it at the next switch to
    // Ollama.
    write_status([&](LanguageModelStatus& status) {
      status.provider = "ollama";
      status.model = model;
      status.runtime_state = RuntimeState::checking;
      status.progress = 0;
      status.available = false;
      status.loading = false;
      status.download_required = false;
      status.local_only_required = false;
      status.repair_required = false;
      status.runtime_required = false;
      status.runtime_can_open = false;
      status.text = std::string(kCheckingOllamaText);
    });
  }
  return ok();
}

bool LanguageModelBridge::is_busy() {
  // A poisoned lock counts as busy, because it can no longer be shown that nothing is running.
  if (pending_.busy_or_poisoned()) return true;
  if (queue_.poisoned() || queue_.size() > 0) return true;
  return status().loading;
}

// Starts whatever the selected provider still needs and returns without waiting for it to finish.
// A model that needs the user to act first is refused with the status text as the reason.
Result<void> LanguageModelBridge::prepare() {
  switch (provider()) {
    case LocalProvider::off:
      return fail(uncoded, std::string(kOffText));
    case LocalProvider::built_in: {
      const LanguageModelStatus current = status();
      if (current.runtime_required) return fail(uncoded, current.text);
      if (!current.available && !current.loading && current.download_required) {
        // A failed send returns from here, so the status says "loading" only once the download
        // command has gone out.
        TRY(send_command(Json{{"command", "llm_download"}}));
        write_status([](LanguageModelStatus& status) {
          status.loading = true;
          status.progress = 0;
          status.text = std::string(kPreparingBuiltInText);
        });
      }
      return ok();
    }
    case LocalProvider::ollama: {
      const std::string model = ollama_model();
      // This copy is taken before the status is marked as loading, because it is what gets
      // restored if the queue refuses the job.
      LanguageModelStatus current = refresh_status();
      if (current.runtime_required || current.local_only_required) return fail(uncoded, current.text);
      // Marked before the job is queued; the other way round, this could overwrite progress the
      // job has already reported.
      mark_ollama_loading(model, base::Sentence{std::string(kPreparingOllamaText), {}}, 0);
      // A missing or damaged model is pulled, with the repair flag passed along; one that is
      // already there only needs loading.
      ModelJob job = current.download_required || current.repair_required
                         ? ModelJob(PullJob{model, current.repair_required})
                         : ModelJob(PreloadJob{model});
      if (auto queued = enqueue(std::move(job), true); !queued) {
        current.text = queued.error().text();
        current.loading = false;
        store_ollama_status(model, std::move(current));
        return queued;
      }
      return ok();
    }
  }
  return ok();
}

void LanguageModelBridge::release_built_in_now() {
  // Goes through every known consumer and carries on after a failed send, so one failure does not
  // keep the others held. The "immediate" flag sets these commands apart from an ordinary release.
  for (std::string_view consumer : kConsumers) {
    base::ignore_failure(
        send_command(Json{{"command", "llm_release"}, {"consumer", consumer}, {"immediate", true}}),
        "a consumer the service no longer holds is released already");
  }
}

base::Gate& model_files_lock() {
  // A function-local static is created once, on first use and safely across threads, so all
  // callers share the same gate.
  static base::Gate lock;
  return lock;
}

}  // namespace corvalune::language_model
