/*
 * Works out what state a model is in by asking the server up to four questions in turn: its
 * version, its model list, the model's description and the loaded models. Each answer either ends
 * the inspection with a finished status or lets it go on, so later steps may rely on what earlier
 * ones proved. All requests go through one Probe, which divides a single time budget among them.
 * The functions that sort failures into kinds also serve the warm-up and chat code, so a change to
 * them alters which failures count as retryable there.
 */
#include "language_model/ollama/inspect.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "language_model/ollama/texts.h"
#include "language_model/selection.h"
#include "language_model/ollama/wire.h"

namespace corvalune::language_model::ollama {
namespace {

using nlohmann::json;

// The common start of the statuses built here. It assumes a running server; runtime_status
// overwrites that state where it does not hold.
LanguageModelStatus ollama_status(const std::string& model) {
  LanguageModelStatus status;
  status.provider = "ollama";
  status.model = model;
  status.runtime_state = RuntimeState::running;
  return status;
}

// For trouble with the server and not the model. runtime_required is set whatever the state, even
// for a running server that answers too slowly, and it makes load_model stop before the warm-up.
LanguageModelStatus runtime_status(const std::string& model, RuntimeState state, std::string_view text) {
  auto status = ollama_status(model);
  status.runtime_required = true;
  status.runtime_state = state;
  status.text = text;
  return status;
}

// The name of one `models` entry: its `name`, or its `model` when it has no `name`; none unless a string.
const json* entry_name(const json& entry) {
  if (!entry.is_object()) return nullptr;
  const auto found = entry.contains("name") ? entry.find("name") : entry.find("model");
  return found != entry.end() && found->is_string() ? &*found : nullptr;
}

// The names of the reply's `models` array, byte-sorted, each once.
std::vector<std::string> model_names(const json& reply) {
  std::vector<std::string> names;
  if (reply.is_object()) {
    if (const auto models = reply.find("models"); models != reply.end() && models->is_array()) {
      for (const auto& entry : *models) {
        if (const json* name = entry_name(entry)) names.push_back(name->get<std::string>());
      }
    }
  }
  std::sort(names.begin(), names.end());
  // unique removes only neighbouring duplicates, so it depends on the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A blank value counts as absent, so a record that merely lists these keys with empty text is
// still taken for a local model.
bool has_remote_fields(const json& value) {
  for (const char* key : {"remote_host", "remote_model"}) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_string() && !base::is_blank(found->get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

// A tags entry or a show reply that describes a model served by a cloud service.
bool is_cloud_backed(const json& value) {
  if (!value.is_object()) return false;
  if (has_remote_fields(value)) return true;
  const auto details = value.find("details");
  return details != value.end() && details->is_object() && has_remote_fields(*details);
}

// The inspection limit set here is only an upper bound; Probe::send cuts it to what is left of the
// shared budget.
http_request inspection_request(std::string method, std::string_view path, const Options& options) {
  auto request = make_request(options.base_url, std::move(method), path, options.limits.connect,
                              options.limits.inspection);
  request.max_body_bytes = kInspectionReplyBytes;
  return request;
}

// The requests of one inspection share one deadline; a request that fails once it has run out has met
// the deadline, not a missing server.
class Probe {
 public:
  Probe(base::http::Client& client, const Options& options)
      : client_(client), deadline_(std::chrono::steady_clock::now() + options.limits.probe) {}

  // Gives the request the smaller of its own limit and the remaining budget. With the default 3 s
  // budget and 1.2 s spent, a request allowed 10 s gets 1.8 s, and its connect limit drops from 3
  // s to 1.8 s as well.
  Result<base::http::Response> send(http_request request) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // The floor of 1 ms matters once the budget is gone: `left` is then zero or negative, and curl
    // takes a zero timeout as no limit at all.
    const auto limit = std::max(std::chrono::milliseconds(1), std::min(request.total_timeout, left));
    request.total_timeout = limit;
    request.connect_timeout = std::min(request.connect_timeout, limit);
    const auto started = std::chrono::steady_clock::now();
    auto reply = client_.send(request);
    // An over-cap reply is no timing failure, however long it took, because the server was
    // answering. With a limit of 20 ms or less the slack makes any other failure count as a
    // timeout, which is how requests sent after the deadline are recognised.
    const bool failed = !reply || (reply->read_error && !reply->over_cap);
    // curl ends a transfer at its limit; a little slack covers the clock's grain.
    timed_out_ = failed && std::chrono::steady_clock::now() - started + std::chrono::milliseconds(20) >= limit;
    return reply;
  }
  // The last request failed because it ran out of time.
  bool timed_out() const { return timed_out_; }

 private:
  base::http::Client& client_;
  const std::chrono::steady_clock::time_point deadline_;
  // Overwritten by each send, so it must be read before the next request goes out.
  bool timed_out_ = false;
};

LanguageModelStatus no_answer_in_time_status(const std::string& model, std::vector<std::string> installed = {}) {
  auto status = runtime_status(model, RuntimeState::running, texts::kNoAnswerInTime);
  status.installed_models = std::move(installed);
  return status;
}

}  // namespace

bool same_model(std::string_view selected, std::string_view listed) {
  return language_model::same_ollama_model(selected, listed);
}

// Decided from the disk alone: an executable among the candidates gives `stopped`, with the offer
// to open it, and none gives `missing`. Callers must already know that no server answers.
LanguageModelStatus runtime_missing_status(const std::string& model, const Options& options) {
  // `open_ollama` can start `ollama serve` whenever the executable is installed.
  if (find_app(options.app_candidates)) {
    auto status = runtime_status(model, RuntimeState::stopped, texts::kInstalledNotRunning);
    status.runtime_can_open = true;
    return status;
  }
  return runtime_status(model, RuntimeState::missing, texts::kNotInstalledOnComputer);
}

LanguageModelStatus endpoint_conflict_status(const std::string& model) {
  return runtime_status(model, RuntimeState::endpoint_conflict, texts::kEndpointConflict);
}

LanguageModelStatus local_only_status(const std::string& model, std::vector<std::string> installed) {
  auto status = ollama_status(model);
  status.installed_models = std::move(installed);
  status.local_only_required = true;
  status.text = texts::kLocalOnly;
  return status;
}

LanguageModelStatus repair_required_status(const std::string& model, std::string_view detail,
                                           bool after_repair, std::vector<std::string> installed) {
  auto status = ollama_status(model);
  status.installed_models = std::move(installed);
  status.repair_required = true;
  status.say(base::sentence(after_repair ? texts::kStillDamaged : texts::kDamaged, model, detail));
  return status;
}

// For an unreachable server the error's message is dropped in favour of the text chosen by
// runtime_missing_status. A missing model sets download_required; other kinds leave the flags
// unset and show only the message.
LanguageModelStatus status_from_error(const std::string& model, const OllamaError& error,
                                      const Options& options) {
  if (error.is(OllamaFailure::unreachable)) return runtime_missing_status(model, options);
  auto status = ollama_status(model);
  status.download_required = error.is(OllamaFailure::model_missing);
  status.text = error.message();
  return status;
}

bool is_unavailable(const OllamaError& error) {
  return error.is(OllamaFailure::unreachable) || error.is(OllamaFailure::model_missing);
}

// The wording is weighed before the status, so a 404 saying "file does not exist" is damaged,
// while a 404 saying "model 'x' not found" is model_missing. A message with both "out of memory"
// and "no such file" is not taken for damage, since a repair would not help there.
OllamaFailure reply_failure(int status, std::string_view detail) {
  // The server's words are all it says about damaged files; a lack of memory mentions files too.
  const std::string lower = base::ascii_lower(detail);
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  const bool memory =
      has("insufficient memory") || has("requires more system memory") || has("out of memory");
  if (!memory && std::ranges::any_of(
                     std::initializer_list<std::string_view>{
                         "no such file", "file does not exist", "file not found", "missing blob",
                         "missing layer", "corrupt", "checksum", "digest mismatch", "invalid model file",
                         "unable to open blob", "failed to open blob"},
                     has)) {
    return OllamaFailure::damaged;
  }
  if (status == 404) return OllamaFailure::model_missing;
  return OllamaFailure::other;
}

// Going over a size cap proves that something answered, so it must not lead to the advice that the
// server is missing.
OllamaFailure transport_failure(bool over_cap) {
  return over_cap ? OllamaFailure::other : OllamaFailure::unreachable;
}

Result<nlohmann::json, OllamaError> read_reply(const base::http::Response& reply, std::string_view label) {
  if (reply.read_error) {
    return fail(transport_failure(reply.over_cap),
                texts::fill(texts::kReplyUnreadable, label, *reply.read_error));
  }
  auto parsed = parse_reply_json(base::to_valid_utf8(reply.body));
  // A 2xx reply can still carry a failure: a non-blank "error" string sends it down the error path
  // below. A blank one is ignored.
  const bool has_error = parsed && parsed->is_object() && parsed->contains("error") &&
                         (*parsed)["error"].is_string() &&
                         !base::is_blank((*parsed)["error"].get_ref<const std::string&>());
  if (reply.success() && !has_error) {
    // Invalid JSON is the reported reason only under a success status. Under an error status the
    // body is often not JSON, and the status or detail tells more.
    if (!parsed) return fail(OllamaFailure::other, texts::fill(texts::kReplyInvalidJson, label));
    return std::move(*parsed);
  }
  const std::string detail = reply_error_detail(reply.body);
  const OllamaFailure kind = reply_failure(reply.status, detail);
  if (detail.empty()) return fail(kind, texts::fill(texts::kReplyHttpStatus, label, reply.status_text()));
  return fail(kind, texts::fill(texts::kReplyDetail, label, detail));
}

LanguageModelStatus inspect(const std::string& model, const Options& options) {
  // 1-2. Only a server that proves to be Ollama goes further. One client for every step, so they share
  // one connection where the server keeps it open.
  auto client = base::http::Client::create();
  if (!client) {
    fmt::print(stderr, "{}\n", texts::fill(texts::kDiagnosticNoClient, client.error().text()));
    return runtime_missing_status(model, options);
  }
  Probe probe(*client, options);
  auto version = probe.send(inspection_request("GET", "/api/version", options));
  // Comes before the general read_error test, because an over-cap reply carries a read_error too
  // and would otherwise be reported as a missing server.
  if (version && version->over_cap) {
    // Something answers there, and it is not Ollama.
    fmt::print(stderr, "{}\n", texts::fill(texts::kDiagnosticVersionTooLarge, *version->read_error));
    return endpoint_conflict_status(model);
  }
  if (!version || version->read_error) {
    const std::string& error = version ? *version->read_error : version.error().text();
    // The option silences only the printed line; the returned status is the same either way.
    if (options.report_unreachable)
      fmt::print(stderr, "{}\n", texts::fill(texts::kDiagnosticUnreachable, error));
    // Something holds the address and did not answer in time: not a missing server.
    if (probe.timed_out()) return no_answer_in_time_status(model);
    return runtime_missing_status(model, options);
  }
  if (!version->success()) {
    fmt::print(stderr, "{}\n", texts::fill(texts::kDiagnosticVersionStatus, version->status_text()));
    return endpoint_conflict_status(model);
  }
  {
    const auto parsed = parse_reply_json(base::to_valid_utf8(version->body));
    // Another program on this port may well answer 200 with a web page. Only a JSON object with a
    // non-blank "version" string passes, whatever version it names.
    if (!parsed || !parsed->is_object()) return endpoint_conflict_status(model);
    const auto found = parsed->find("version");
    if (found == parsed->end() || !found->is_string() ||
        base::is_blank(found->get_ref<const std::string&>())) {
      return endpoint_conflict_status(model);
    }
  }

  // 3. Installed models; the selected one must be among them and stored on this computer.
  auto tags = probe.send(inspection_request("GET", "/api/tags", options));
  // Asked before the reply is examined: a body cut off by the deadline leaves a read_error, which
  // would be classed as unreachable and shown as a server that is not running.
  if (probe.timed_out()) return no_answer_in_time_status(model);
  if (!tags) {
    return status_from_error(
        model, {OllamaFailure::unreachable, texts::fill(texts::kConnect, tags.error().text())}, options);
  }
  // The status is tested before read_error, so an error status is still reported when its body
  // could not be read in full.
  if (tags->status >= 400 && tags->status <= 599) {
    return status_from_error(model,
                             {tags->status == 404 ? OllamaFailure::model_missing : OllamaFailure::other,
                              texts::fill(texts::kCheckModels, fmt::format("HTTP {}", tags->status_text()))},
                             options);
  }
  if (tags->read_error) {
    return status_from_error(
        model, {transport_failure(tags->over_cap), texts::fill(texts::kReadModels, *tags->read_error)},
        options);
  }
  const auto tags_reply = parse_reply_json(base::to_valid_utf8(tags->body));
  if (!tags_reply) {
    return status_from_error(
        model, {OllamaFailure::other, texts::fill(texts::kReadModels, tags_reply.error().text())}, options);
  }
  std::vector<std::string> installed = model_names(*tags_reply);
  // Points into tags_reply, which therefore has to stay alive and unchanged until the cloud check
  // below. The names in `installed` are copies and may be moved away independently.
  const json* entry = nullptr;
  if (tags_reply->is_object()) {
    if (const auto models = tags_reply->find("models"); models != tags_reply->end() && models->is_array()) {
      for (const auto& candidate : *models) {
        const json* name = entry_name(candidate);
        if (name && same_model(model, name->get_ref<const std::string&>())) {
          entry = &candidate;
          break;
        }
      }
    }
  }
  // Also reached when the reply has no usable `models` array; the installed list is then empty and
  // the model is reported as not downloaded.
  if (!entry) {
    auto status = ollama_status(model);
    status.installed_models = std::move(installed);
    status.download_required = true;
    status.say(base::sentence(texts::kNotInstalled, model));
    return status;
  }
  if (is_cloud_backed(*entry)) return local_only_status(model, std::move(installed));

  // 4. The model's own description: damaged files and cloud-backed details show here.
  auto show_request = inspection_request("POST", "/api/show", options);
  show_request.body = base::json::to_compact_string(json{{"model", model}});
  auto show = probe.send(show_request);
  if (probe.timed_out()) return no_answer_in_time_status(model, std::move(installed));
  if (!show) {
    return status_from_error(
        model, {OllamaFailure::unreachable, texts::fill(texts::kConnect, show.error().text())}, options);
  }
  auto show_reply = read_reply(*show, texts::fill(texts::kInspectLabel, model));
  if (!show_reply) {
    // Taken out before status_from_error, which has no case for damage and would lose both the
    // repair flag and the installed list.
    if (show_reply.error().is(OllamaFailure::damaged)) {
      return repair_required_status(model, show_reply.error().message(), false, std::move(installed));
    }
    return status_from_error(model, show_reply.error(), options);
  }
  if (is_cloud_backed(*show_reply)) return local_only_status(model, std::move(installed));

  // 5-6. Loaded or not; a failing /api/ps only means "not loaded".
  std::vector<std::string> loaded;
  // No timed_out() check here, unlike the earlier steps: by now the model is known to be installed
  // and intact, so a late or broken answer leaves `loaded` empty and costs only the "ready" state.
  if (auto ps = probe.send(inspection_request("GET", "/api/ps", options));
      ps && !(ps->status >= 400 && ps->status <= 599) && !ps->read_error) {
    if (auto ps_reply = parse_reply_json(base::to_valid_utf8(ps->body))) loaded = model_names(*ps_reply);
  }
  auto status = ollama_status(model);
  status.installed_models = std::move(installed);
  // Names are compared through same_model, as in the search of the installed list, so both steps
  // agree on which listed name is the selected model. Only a match here sets `available`.
  if (std::ranges::any_of(loaded, [&](const std::string& name) { return same_model(model, name); })) {
    status.available = true;
    status.say(base::sentence(texts::kReady, model));
  } else {
    status.text = texts::fill(texts::kInstalledNotLoaded, model);
  }
  return status;
}

}  // namespace corvalune::language_model::ollama
