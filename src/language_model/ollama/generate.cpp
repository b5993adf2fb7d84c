/*
 * Sends model work to the server and reports the outcome through a JobSink. A chat runs as one
 * Generation object: it checks the job, opens a line stream, waits for the reply's head, then
 * turns each JSON line into events until the stream ends. Cancellation and the deadline are looked
 * at before each bounded wait, and every way out closes the stream before it reports. load_model
 * works differently: it inspects, sends one blocking request and inspects again, storing one final
 * status on every path.
 */
#include "language_model/ollama/generate.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "language_model/ollama/inspect.h"
#include "language_model/ollama/texts.h"
#include "language_model/ollama/wire.h"

namespace corvalune::language_model::ollama {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using base::http::LineStream;

// Every warm-up and generation asks for the same context size and keeps the model loaded as long.
constexpr int kContextTokens = 8192;
constexpr std::string_view kKeepAlive = "30m";

std::string chat_body(const GenerateJob& job) {
  nlohmann::ordered_json body;
  body["model"] = job.model;
  body["messages"] = nlohmann::ordered_json::array({
      {{"role", "system"}, {"content", job.system}},
      {{"role", "user"}, {"content", job.user}},
  });
  body["stream"] = true;
  body["think"] = false;
  body["keep_alive"] = kKeepAlive;
  if (job.output_schema) body["format"] = *job.output_schema;
  nlohmann::ordered_json options;
  options["num_ctx"] = kContextTokens;
  options["num_predict"] = job.max_tokens;
  options["seed"] = 0;
  // Travels as the single-precision value widened: 0.1 is sent as 0.10000000149011612.
  options["temperature"] = static_cast<double>(job.temperature);
  body["options"] = std::move(options);
  return base::json::to_compact_string(body);
}

void emit(JobSink& sink, std::string_view event, const std::string& id, const std::string& text) {
  sink.handle_event(json{{"event", event}, {"id", id}, {"text", text}});
}

// One streamed chat generation; `finish` is called exactly once (or the request completes cancelled).
class Generation {
 public:
  // The deadline is fixed here, so building the body, connecting and waiting for the head all use
  // up the same budget as the reply itself.
  Generation(JobSink& sink, const GenerateJob& job, const Options& options)
      : sink_(sink),
        job_(job),
        limits_(options.limits),
        base_url_(options.base_url),
        deadline_(base::clock().monotonic_now() + limits_.generation) {}

  // The checks run from cheapest to dearest, and none of the early exits has contacted the server.
  // cancel and fail_with may be called then because resetting an empty stream_ does nothing.
  void run() {
    if (cancelled()) return cancel();
    if (job_.output_schema && !job_.output_schema->is_object() && !job_.output_schema->is_boolean()) {
      return fail_with(OllamaFailure::other,
                       fmt::format("{}invalid type: {}, expected a JSON object or a boolean",
                                   texts::kSchemaInvalid, job_.output_schema->type_name()));
    }
    const std::string body = chat_body(job_);
    if (time_left().count() <= 0) return fail_with(OllamaFailure::other, std::string(texts::kDidNotStart));
    // Both timeouts are passed as zero because this request is bounded by the loops below, which
    // compare time_left() with the deadline before each wait.
    auto request = make_request(base_url_, "POST", "/api/chat", std::chrono::milliseconds(0),
                                std::chrono::milliseconds(0));
    request.body = body;
    request.max_line_bytes = kStreamLineBytes;
    auto opened = LineStream::open(request);
    if (!opened)
      return fail_with(OllamaFailure::other,
                       fmt::format("{}{}", texts::kCouldNotStart, opened.error().text()));
    stream_ = std::move(*opened);
    if (!wait_for_head()) return;
    stream_reply();
  }

 private:
  bool cancelled() const { return job_.cancelled->load(std::memory_order_acquire); }

  std::chrono::milliseconds time_left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - base::clock().monotonic_now());
  }

  // Near the end of the budget the wait shrinks to what is left: with 250 ms slices and 90 ms
  // remaining it is 90 ms, so the loop returns at the deadline and not 160 ms after it.
  std::chrono::milliseconds slice() const { return std::min(limits_.stream_slice, time_left()); }

  void cancel() {
    stream_.reset();  // the server sees the connection close
    sink_.complete_cancelled(job_.id);
  }

  // Ends the generation. Callers must return straight afterwards, since stream_ is empty from here
  // on and a second event would break the rule of one final event per request.
  void fail_with(OllamaFailure kind, std::string message) {
    stream_.reset();
    emit_error(sink_, job_.id, {kind, std::move(message)});
  }

  // Until the reply's head arrives; false when the generation already ended.
  bool wait_for_head() {
    while (true) {
      // The comma expression ends the generation and returns false in one statement, which tells
      // run() not to go on to stream_reply.
      if (cancelled()) return cancel(), false;
      if (time_left().count() <= 0)
        return fail_with(OllamaFailure::other, std::string(texts::kDidNotStart)), false;
      auto item = stream_->next(slice());
      switch (item.kind) {
        case LineStream::Kind::nothing:
          continue;
        case LineStream::Kind::head:
          if (item.status >= 200 && item.status <= 299) return true;
          read_refusal(item.status, item.reason);
          return false;
        // Before the head, a transport error means the server could not be reached, so the failure
        // is retryable. An over-long line is the exception: something did answer, and
        // transport_failure makes that `other`.
        case LineStream::Kind::error:
          return fail_with(transport_failure(item.over_cap),
                           fmt::format("{}{}", texts::kCouldNotStart, item.text)),
                 false;
        case LineStream::Kind::line:
        case LineStream::Kind::end:
          return fail_with(OllamaFailure::other,
                           fmt::format("{}the reply has no status", texts::kCouldNotStart)),
                 false;
      }
    }
  }

  // An error status instead of a stream: the server's reason, from its body.
  void read_refusal(int status, const std::string& reason) {
    std::string body;
    std::string cap_error;
    // The size is tested before a line is added, so the body can pass kErrorBodyBytes by the
    // length of its last line. Line breaks are put back between lines because the body is parsed
    // as a whole afterwards.
    while (body.size() < kErrorBodyBytes) {
      if (cancelled()) return cancel();
      if (time_left().count() <= 0) return fail_with(OllamaFailure::other, std::string(texts::kDidNotStart));
      auto item = stream_->next(slice());
      if (item.kind == LineStream::Kind::nothing) continue;
      // An over-long line also ends the loop, but its text is kept as a fallback detail for when
      // the lines gathered before it give no reason.
      if (item.kind == LineStream::Kind::error && item.over_cap) cap_error = item.text;
      if (item.kind != LineStream::Kind::line) break;
      if (!body.empty()) body += '\n';
      body += item.text;
    }
    std::string detail = reply_error_detail(body);
    if (detail.empty()) detail = cap_error;
    const std::string status_text = base::http::status_text(status, reason);
    // The kind depends on both status and wording: a 404 that does not speak of damaged files
    // becomes model_missing and is reported as retryable, while a plain 500 becomes `other` and is
    // not.
    fail_with(reply_failure(status, detail),
              detail.empty() ? fmt::format("{}HTTP {}", texts::kCouldNotStart, status_text)
                             : fmt::format("{}HTTP {}: {}", texts::kCouldNotStart, status_text, detail));
  }

  // The result is sent when the stream ends, not when the record with "done" arrives. That record
  // only sets final_seen, so an error or malformed line after it still fails the generation.
  void stream_reply() {
    std::string reply;
    bool final_seen = false;
    while (true) {
      if (cancelled()) return cancel();
      if (time_left().count() <= 0) return fail_with(OllamaFailure::other, std::string(texts::kDidNotAnswer));
      auto item = stream_->next(slice());
      switch (item.kind) {
        case LineStream::Kind::nothing:
        case LineStream::Kind::head:
          continue;
        case LineStream::Kind::error:
          // Cut off mid-reply: the server was there, so this is no reason to wait for it.
          return fail_with(OllamaFailure::other, fmt::format("{}{}", texts::kResponseFailed, item.text));
        case LineStream::Kind::end:
          // An end without a "done" record means the reply was cut short. Fragments may already
          // have gone out as "llm_delta" events, but no result follows them.
          if (!final_seen) return fail_with(OllamaFailure::other, std::string(texts::kEndedEarly));
          stream_.reset();
          return emit(sink_, "llm_result", job_.id, reply);
        case LineStream::Kind::line:
          break;
      }
      if (base::is_blank(item.text)) continue;
      auto record = parse_reply_json(base::to_valid_utf8(item.text));
      if (!record)
        return fail_with(OllamaFailure::other,
                         fmt::format("{}{}", texts::kResponseFailed, record.error().text()));
      if (!record->is_object()) {
        return fail_with(OllamaFailure::other, fmt::format("{}unexpected reply line of type {}",
                                                           texts::kResponseFailed, record->type_name()));
      }
      if (const auto error = record->find("error"); error != record->end() && error->is_string()) {
        const auto& detail = error->get_ref<const std::string&>();
        // The head already had a 2xx status, so 200 is passed and the wording alone decides
        // between damaged and `other`. Neither is retryable.
        return fail_with(reply_failure(200, detail), fmt::format("{}{}", texts::kResponseFailed, detail));
      }
      // Thinking and tool calls are not part of the reply text.
      if (const auto message = record->find("message"); message != record->end() && message->is_object()) {
        const auto content = message->find("content");
        if (content != message->end() && content->is_string() &&
            !content->get_ref<const std::string&>().empty()) {
          const auto& fragment = content->get_ref<const std::string&>();
          // Written as a subtraction because reply.size() never exceeds the cap, so it cannot
          // wrap. With 4,194,300 bytes gathered, a fragment of 4 bytes still fits the 4,194,304
          // and one of 5 fails, before it is appended or emitted.
          if (fragment.size() > kGeneratedReplyBytes - reply.size()) {
            return fail_with(OllamaFailure::other, fmt::format("{}{}", texts::kResponseFailed,
                                                               fmt::format(fmt::runtime(texts::kReplyTooLong),
                                                                           kGeneratedReplyBytes)));
          }
          reply += fragment;
          emit(sink_, "llm_delta", job_.id, fragment);
        }
      }
      // Looked at after the content, so text carried by the final record itself still reaches the
      // reply.
      if (const auto done = record->find("done");
          done != record->end() && done->is_boolean() && done->get<bool>()) {
        final_seen = true;
      }
    }
  }

  // The sink and the job are held by reference and must outlive run(); generate() ensures this by
  // finishing the run before it returns. Limits and address are copies.
  JobSink& sink_;
  const GenerateJob& job_;
  const Limits limits_;
  const std::string base_url_;
  const std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<LineStream> stream_;
};

}  // namespace

void emit_error(JobSink& sink, const std::string& id, const OllamaError& error) {
  sink.handle_event(
      json{{"event", "llm_error"}, {"id", id}, {"retryable", is_unavailable(error)}, {"text", error.message()}});
}

void generate(JobSink& sink, const GenerateJob& job, const Options& options) {
  Generation(sink, job, options).run();
}

void load_model(JobSink& sink, const std::string& model, bool after_repair, const Options& options) {
  // 1-2. Loading makes sense only for an installed, local, intact model on a running server.
  sink.mark_ollama_loading(model, base::Sentence{std::string(texts::kLoading), {}}, 0);
  LanguageModelStatus inspected = inspect(model, options);
  // These flags mean a warm-up cannot succeed. An inspection that failed for another reason, such
  // as HTTP 500 from /api/tags, sets none of them, so the warm-up is still tried.
  if (inspected.download_required || inspected.local_only_required || inspected.repair_required ||
      inspected.runtime_required) {
    return sink.store_ollama_status(model, std::move(inspected));
  }

  // 3-5. The warm-up request; its reply is discarded.
  auto request =
      make_request(options.base_url, "POST", "/api/generate", options.limits.connect, options.limits.warm_up);
  request.max_body_bytes = kLoadReplyBytes;
  nlohmann::ordered_json body;
  body["model"] = model;
  body["prompt"] = "";
  body["stream"] = false;
  body["keep_alive"] = kKeepAlive;
  // Must match the num_ctx in chat_body: Ollama loads a model again when a request asks for a
  // different context size, which would waste this warm-up.
  body["options"] = {{"num_ctx", kContextTokens}};
  request.body = base::json::to_compact_string(body);
  OllamaError error;
  auto client = base::http::Client::create();
  // Each branch that fails fills `error` and falls through to the handling below; only a reply
  // that reads well takes the last branch.
  if (!client) {
    error = {OllamaFailure::other, fmt::format(fmt::runtime(texts::kCreateClient), client.error().text())};
  } else if (auto reply = client->send(request); !reply) {
    error = {OllamaFailure::unreachable, fmt::format(fmt::runtime(texts::kConnect), reply.error().text())};
  } else if (auto read = read_reply(*reply, fmt::format(fmt::runtime(texts::kLoadLabel), model)); !read) {
    error = std::move(read).error();
  } else {
    // The reply does not prove that the model stayed loaded, so a fresh inspection, which asks
    // /api/ps, supplies the stored status.
    return sink.store_ollama_status(model, inspect(model, options));
  }

  // 6.
  if (error.is(OllamaFailure::damaged)) {
    return sink.store_ollama_status(model, repair_required_status(model, error.message(), after_repair,
                                                                  std::move(inspected.installed_models)));
  }
  sink.store_ollama_status(model, status_from_error(model, error, options));
}

}  // namespace corvalune::language_model::ollama
