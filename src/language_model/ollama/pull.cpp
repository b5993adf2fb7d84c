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
#include "language_model/ollama/wire.h"

namespace corvalune::language_model::ollama {
namespace {

using base::http::LineStream;
using nlohmann::json;

std::string format_text(std::string_view pattern, const auto&... values) {
  return fmt::format(fmt::runtime(pattern), values...);
}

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
  return {format_text(texts::kPullPhase, phase, model), progress};
}

// Steps 2-4: the download itself; an error text when it failed.
std::optional<std::string> download(JobSink& sink, const PullJob& job, const Options& options) {
  auto request = make_request("POST", "/api/pull", options.limits.connect, options.limits.pull);
  request.body = base::json::to_compact_string(json{{"model", job.model}, {"stream", true}});
  auto opened = LineStream::open(request);
  if (!opened) return format_text(texts::kCreateClient, opened.error());
  LineStream& stream = **opened;
  bool head_seen = false;
  std::string refusal;
  std::optional<int> refused_status;
  std::string refused_reason;
  while (true) {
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
        return head_seen && !refused_status ? format_text(texts::kReadDownload, item.text)
                                            : format_text(texts::kConnect, item.text);
      case LineStream::Kind::end:
        if (refused_status) {
          const std::string status_text = base::http::status_text(*refused_status, refused_reason);
          const std::string detail = reply_error_detail(refusal);
          return format_text(texts::kDownloadFailed, job.model,
                             detail.empty() ? fmt::format("HTTP {}", status_text)
                                            : fmt::format("HTTP {}: {}", status_text, detail));
        }
        return std::nullopt;
      case LineStream::Kind::line:
        break;
    }
    if (refused_status) {
      if (refusal.size() < 64 * 1024) refusal += item.text + "\n";
      continue;
    }
    if (base::is_blank(item.text)) continue;
    const auto line = parse_reply_json(base::to_valid_utf8(item.text));
    if (line && line->is_object()) {
      if (const auto error = line->find("error"); error != line->end() && error->is_string()) {
        return error->get<std::string>();
      }
    }
    auto [text, progress] = progress_of(job.model, line ? *line : json());
    sink.mark_ollama_loading(job.model, text, progress);
  }
}

// Until the bridge's own check is here: the same rule.
Result<std::string> validate_ollama_model_name(std::string_view text) {
  const std::string name(base::trim(text));
  if (name.empty() || name.size() > 200)
    return fail("Enter an Ollama model name between 1 and 200 characters.");
  const std::string refused =
      "Use an Ollama model name containing letters, numbers, '.', '_', '-', '/', ':', or '+'.";
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("._-/:+").find(c) != std::string_view::npos;
    if (!allowed) return fail(refused);
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = name.find('/', start);
    const std::string_view piece = std::string_view(name).substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") return fail(refused);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return name;
}

}  // namespace

void pull(JobSink& sink, const PullJob& job, const Options& options) {
  // 1.
  sink.mark_ollama_loading(job.model,
                           format_text(job.repair ? texts::kRepairing : texts::kDownloading, job.model), 0);

  // 2-4, 6.
  if (auto error = download(sink, job, options)) {
    // Counting the failure for telemetry comes with telemetry; the status says what happened.
    return sink.store_ollama_status(job.model, status_from_error(job.model, *error, options));
  }

  // 5.
  LanguageModelStatus inspected = inspect(job.model, options);
  if (job.repair && inspected.repair_required) {
    inspected.text = format_text(texts::kRepairFailed, job.model);
    return sink.store_ollama_status(job.model, std::move(inspected));
  }
  if (inspected.runtime_required || inspected.download_required || inspected.local_only_required ||
      inspected.repair_required) {
    return sink.store_ollama_status(job.model, std::move(inspected));
  }
  load_model(sink, job.model, job.repair, options);
}

Result<void> unload_model(const std::string& name, const Options& options) {
  const std::string model = TRY(validate_ollama_model_name(name));
  auto request = make_request("POST", "/api/generate", options.limits.connect, options.limits.inspection);
  // Keys in ascending byte order.
  request.body = base::json::to_compact_string(json{{"keep_alive", 0}, {"model", model}, {"stream", false}});
  auto reply = base::http::send(request);
  if (!reply) {
    if (reply.error() == base::http::kNoClient) return fail(format_text(texts::kCreateClient, reply.error()));
    return fail(format_text(texts::kUnloadFailed, model, reply.error()));
  }
  if (reply->status >= 400 && reply->status <= 599) {
    return fail(format_text(texts::kUnloadFailed, model, fmt::format("HTTP {}", reply->status_text())));
  }
  return ok();
}

}  // namespace corvalune::language_model::ollama
