#include "language_model/ollama/pull.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "language_model/ollama/generate.h"
#include "language_model/ollama/inspect.h"
#include "language_model/ollama/texts.h"
#include "language_model/selection.h"
#include "language_model/ollama/wire.h"

namespace corvalune::language_model::ollama {
namespace {

using base::http::LineStream;
using nlohmann::json;

// The loading text and progress one progress line of a pull stands for.
std::pair<std::string, double> progress_of(const std::string& model, const json& line) {
  std::string phase(texts::kDefaultPullPhase);
  double progress = 0;
  if (line.is_object()) {
    if (const auto status = line.find("status"); status != line.end() && status->is_string()) {
      phase = status->get<std::string>();
    }
    const auto completed = line.find("completed");
    const auto total = line.find("total");
    if (completed != line.end() && total != line.end() && completed->is_number() && total->is_number() &&
        total->get<double>() > 0) {
      progress = std::clamp(completed->get<double>() / total->get<double>(), 0.0, 1.0);
    }
  }
  return {texts::fill(texts::kPullPhase, phase, model), progress};
}

// Steps 2-4: the download itself; the failure when it failed.
std::optional<OllamaError> download(JobSink& sink, const PullJob& job, const Options& options) {
  auto request =
      make_request(options.base_url, "POST", "/api/pull", options.limits.connect, options.limits.pull);
  request.body = base::json::to_compact_string(json{{"model", job.model}, {"stream", true}});
  // Progress lines may come for hours; each one is read and dropped, so only a line has a cap.
  request.max_line_bytes = kStreamLineBytes;
  auto opened = LineStream::open(request);
  if (!opened)
    return OllamaError(OllamaFailure::other, texts::fill(texts::kCreateClient, opened.error().text()));
  LineStream& stream = **opened;
  bool head_seen = false;
  std::string refusal;
  std::optional<int> refused_status;
  std::string refused_reason;
  // The download refused with its status and the reason the body gives (or `fallback` when it gives none).
  const auto refused = [&](std::string_view fallback) {
    const std::string status_text = base::http::status_text(*refused_status, refused_reason);
    std::string detail = reply_error_detail(refusal);
    if (detail.empty()) detail = fallback;
    return OllamaError(reply_failure(*refused_status, detail),
                       texts::fill(texts::kDownloadFailed, job.model,
                                   detail.empty() ? fmt::format("HTTP {}", status_text)
                                                  : fmt::format("HTTP {}: {}", status_text, detail)));
  };
  while (true) {
    // A download can run for hours; at exit it gives way, also while lines keep coming.
    if (sink.stop_requested()) return OllamaError(OllamaFailure::other, std::string(texts::kPullStopped));
    auto item = stream.next(options.limits.stream_slice);
    switch (item.kind) {
      case LineStream::Kind::nothing:
        continue;
      case LineStream::Kind::head:
        head_seen = true;
        if (item.status >= 400 && item.status <= 599) {
          refused_status = item.status;
          refused_reason = item.reason;
        }
        continue;
      case LineStream::Kind::error:
        if (refused_status && item.over_cap) return refused(item.text);
        if (head_seen && !refused_status) {
          return OllamaError(OllamaFailure::other, texts::fill(texts::kReadDownload, item.text));
        }
        return OllamaError(transport_failure(item.over_cap), texts::fill(texts::kConnect, item.text));
      case LineStream::Kind::end:
        if (refused_status) return refused({});
        return std::nullopt;
      case LineStream::Kind::line:
        break;
    }
    if (refused_status) {
      refusal += item.text + "\n";
      // The reason is in the first lines; a refusal without end is not read further.
      if (refusal.size() >= kErrorBodyBytes) return refused({});
      continue;
    }
    if (base::is_blank(item.text)) continue;
    const auto line = parse_reply_json(base::to_valid_utf8(item.text));
    if (line && line->is_object()) {
      if (const auto error = line->find("error"); error != line->end() && error->is_string()) {
        // The server's own words, as it wrote them, with the kind they give.
        return OllamaError(reply_failure(200, error->get_ref<const std::string&>()),
                           error->get<std::string>());
      }
    }
    auto [text, progress] = progress_of(job.model, line ? *line : json());
    sink.mark_ollama_loading(job.model, base::Sentence{text, {}}, progress);
  }
}

}  // namespace

void pull(JobSink& sink, const PullJob& job, const Options& options) {
  // 1.
  sink.mark_ollama_loading(
      job.model, base::sentence(job.repair ? texts::kRepairing : texts::kDownloading, job.model), 0);

  // 2-4, 6.
  if (auto error = download(sink, job, options)) {
    // Counting the failure for telemetry comes with telemetry; the status says what happened.
    return sink.store_ollama_status(job.model, status_from_error(job.model, *error, options));
  }

  // 5.
  LanguageModelStatus inspected = inspect(job.model, options);
  if (job.repair && inspected.repair_required) {
    inspected.say(base::sentence(texts::kRepairFailed, job.model));
    return sink.store_ollama_status(job.model, std::move(inspected));
  }
  if (inspected.runtime_required || inspected.download_required || inspected.local_only_required ||
      inspected.repair_required) {
    return sink.store_ollama_status(job.model, std::move(inspected));
  }
  load_model(sink, job.model, job.repair, options);
}

Result<void> unload_model(const std::string& name, const Options& options) {
  const std::string model = TRY(language_model::validate_ollama_model_name(name));
  auto request = make_request(options.base_url, "POST", "/api/generate", options.limits.connect,
                              options.limits.inspection);
  // Only the status counts; the body is not looked at.
  request.max_body_bytes = kLoadReplyBytes;
  // Keys in ascending byte order.
  request.body = base::json::to_compact_string(json{{"keep_alive", 0}, {"model", model}, {"stream", false}});
  auto client = base::http::Client::create();
  if (!client) return fail(uncoded, texts::fill(texts::kCreateClient, client.error().text()));
  auto reply = client->send(request);
  if (!reply) return fail(uncoded, texts::fill(texts::kUnloadFailed, model, reply.error().text()));
  if (reply->status >= 400 && reply->status <= 599) {
    return fail(uncoded, texts::fill(texts::kUnloadFailed, model, fmt::format("HTTP {}", reply->status_text())));
  }
  return ok();
}

}  // namespace corvalune::language_model::ollama
