// The built-in model's llm_ commands and the embed requests, answered from the reply book. Without a book
// there is no built-in model: generations fail and the status says so. Embed requests without a book are
// answered only for the search-core stand-in's model (the hashed token-bag vectors that library computes
// itself); for any other model folder they answer embed_error.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "reply_text.h"
#include "search_core/hashed_embedding.h"
#include "service.h"
#include "text_file.h"

namespace corvalune::capture_standin {

using Json = nlohmann::json;
using Event = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoModel = "No built-in model is available in the capture stand-in.";
// Started without a reply book, the status says what a person can do instead: the stand-in never
// reasons, so only a reply book or Ollama answers.
constexpr const char* kNoModelStatus =
    "No built-in model is available in the capture stand-in. To try the model-driven features, start Corvalune with the tour book (see Try it in the README), or use Ollama in Settings › Local AI.";
constexpr const char* kNotDownloaded = "The built-in model is not downloaded yet (capture stand-in).";
constexpr const char* kDownloading = "The built-in model is still downloading (capture stand-in).";
constexpr const char* kLoading = "Loading the built-in model (capture stand-in).";
constexpr const char* kNoReply = "The capture stand-in's reply book has no reply for this request.";
constexpr const char* kCancelled = "The request was cancelled.";
constexpr const char* kNoSearchModel = "No search model is available in the capture stand-in.";
constexpr int kDownloadSteps = 4;

// A text cut into word-sized chunks that add up to it again, for streaming.
std::vector<std::string> word_chunks(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start + 1);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

Event llm_error(const std::string& id, std::string_view text, bool retryable) {
  return {{"event", "llm_error"}, {"id", id}, {"text", text}, {"retryable", retryable}};
}

// True when the folder holds the search-core stand-in's model: its config.json names that model type.
bool is_standin_search_model(const std::string& folder) {
  if (folder.empty()) return false;
  const auto text = read_text_file(std::filesystem::path(folder) / "config.json");
  if (!text) return false;
  const auto config = base::json::parse(*text);
  if (!config || !config->is_object()) return false;
  const auto type = config->find("model_type");
  return type != config->end() && type->is_string() &&
         type->get<std::string>() == search_standin::kStandInModelType;
}

}  // namespace

void Service::emit_llm_status(const State& state) {
  const auto& model = state.model;
  std::string text;
  if (!book_.llm) {
    text = kNoModelStatus;
  } else if (model.downloading) {
    text = fmt::format("Downloading the built-in model (capture stand-in) · {}%",
                       static_cast<int>(model.progress * 100));
  } else if (model.loading) {
    text = kLoading;
  } else if (book_.llm->status_text) {
    text = *book_.llm->status_text;
  } else if (model.available) {
    text = "Built-in model ready (capture stand-in reply book).";
  } else if (model.download_required) {
    text = "The built-in model needs a download (capture stand-in).";
  } else {
    text = kNoModel;
  }
  // A download in progress still requires the download until it has finished: loading and
  // download_required are both true then, which is how the application times downloads.
  emit({{"event", "llm_status"},
        {"loading", model.downloading || model.loading},
        {"download_required", model.download_required},
        {"available", model.available && model.loaded},
        {"progress", model.progress},
        {"text", text},
        {"retained", model.retained}});
}

// Appends the request to the file named by CORVALUNE_CAPTURE_UNANSWERED, so a book's author can read what
// a feature asks. The file is the author's own: it holds the request's texts, which standard error never does.
void Service::note_unanswered(std::string_view consumer, std::string_view system, std::string_view user,
                              std::optional<std::string_view> unmatched) {
  if (!settings_.unanswered) return;
  std::ofstream out(*settings_.unanswered, std::ios::app | std::ios::binary);
  Event line = {{"consumer", consumer}, {"system", system}, {"user", user}};
  // A reply matched, but its placeholder names no passage of this request.
  if (unmatched) line["unmatched_placeholder"] = *unmatched;
  out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  if (!out) diagnostic("the unanswered request could not be written to CORVALUNE_CAPTURE_UNANSWERED");
}

void Service::llm_generate(const Json& command) {
  const auto id = string_member(command, "id");
  if (!id || id->empty()) {
    // The application logs error events that name an llm_ command instead of showing them.
    emit({{"event", "error"}, {"text", "llm_generate: the request has no id"}});
    return;
  }
  const std::string consumer = string_member(command, "consumer").value_or("");
  const std::string system = string_member(command, "system").value_or("");
  const std::string user = string_member(command, "user").value_or("");
  const bool stream = bool_member(command, "stream").value_or(false);
  with_state([&](State& state) {
    auto& model = state.model;
    model.pending.erase(*id);  // a reused id replaces the earlier request
    if (!book_.llm) return emit(llm_error(*id, kNoModel, false));
    if (model.downloading) return emit(llm_error(*id, kDownloading, true));
    if (!model.available)
      return emit(llm_error(*id, model.download_required ? kNotDownloaded : kNoModel, false));

    const LlmReply* reply = choose_reply(*book_.llm, model.reply_uses, consumer, system, user);
    if (reply == nullptr) {
      note_unanswered(consumer, system, user);
      return emit(llm_error(*id, kNoReply, false));
    }
    // A reply whose placeholder names nothing in the request is no reply (and is not used up).
    auto filled = reply->text ? fill_reply_text(*reply->text, user) : FilledReply{};
    if (filled.unmatched) {
      --model.reply_uses[reply];
      note_unanswered(consumer, system, user, *filled.unmatched);
      return emit(llm_error(*id, kNoReply, false));
    }
    const auto token = ++model.next_token;
    model.pending[*id] = token;
    // An unloaded model loads first; the request waits for it.
    const auto load_left = begin_load(state);
    if (reply->hang) return;  // answered only by llm_cancel
    std::string text = std::move(filled.text);
    timeline_.after(load_left + reply->after, [this, id = *id, token, reply, stream, text = std::move(text)] {
      with_state([&](State& later) {
        auto pending = later.model.pending.find(id);
        if (later.hung || pending == later.model.pending.end() || pending->second != token) return;
        later.model.pending.erase(pending);
        if (reply->error) return emit(llm_error(id, *reply->error, reply->retryable));
        if (stream) {
          for (const auto& chunk : reply->deltas.empty() ? word_chunks(text) : reply->deltas) {
            emit({{"event", "llm_delta"}, {"id", id}, {"text", chunk}});
          }
        }
        emit({{"event", "llm_result"}, {"id", id}, {"text", text}});
      });
    });
  });
}

void Service::llm_cancel(const Json& command) {
  const auto id = string_member(command, "id");
  if (!id) return;
  with_state([&](State& state) {
    if (state.model.pending.erase(*id) > 0) {
      Event cancelled = llm_error(*id, kCancelled, false);
      cancelled["cancelled"] = true;
      emit(std::move(cancelled));
    }
  });
}

void Service::llm_retain(const Json& command, bool retain) {
  const auto consumer = string_member(command, "consumer");
  const bool immediate = bool_member(command, "immediate").value_or(false);
  with_state([&](State& state) {
    auto& model = state.model;
    if (consumer && retain) model.retained.insert(*consumer);
    if (consumer && !retain) model.retained.erase(*consumer);
    if (retain) (void)begin_load(state);
    // Released at once by everyone: a model that has a load time leaves memory.
    if (!retain && immediate && model.retained.empty() && book_.llm && book_.llm->load_time.count() > 0) {
      model.loaded = false;
      model.loading = false;
      ++model.load_generation;
    }
    emit_llm_status(state);
  });
}

std::chrono::milliseconds Service::begin_load(State& state) {
  auto& model = state.model;
  if (!book_.llm || !model.available || model.loaded) return 0ms;
  const auto load_time = book_.llm->load_time;
  if (model.loading) return load_time;  // a conservative wait: never answers before the load ends
  model.loading = true;
  const auto generation = ++model.load_generation;
  emit_llm_status(state);
  timeline_.after(load_time, [this, generation] {
    with_state([&](State& later) {
      if (later.hung || later.model.load_generation != generation || !later.model.loading) return;
      later.model.loading = false;
      later.model.loaded = true;
      emit_llm_status(later);
    });
  });
  return load_time;
}

// Downloading takes a second at normal speed and fetches nothing.
void Service::llm_download() {
  with_state([&](State& state) {
    auto& model = state.model;
    if (!book_.llm || model.available || model.downloading || !model.download_required) {
      if (!book_.llm) diagnostic("llm_download: the stand-in has no built-in model to download");
      return emit_llm_status(state);
    }
    model.downloading = true;
    model.progress = 0;
    const auto generation = ++model.download_generation;
    emit_llm_status(state);
    const auto started = timeline_.now();
    timeline_.after(250ms, [this, generation, started] { download_step(generation, 1, started); });
  });
}

void Service::download_step(std::uint64_t generation, int step, Timeline::Clock::time_point started) {
  with_state([&](State& state) {
    auto& model = state.model;
    if (state.hung || model.download_generation != generation || !model.downloading) return;
    model.progress = static_cast<double>(step) / kDownloadSteps;
    if (step < kDownloadSteps) {
      emit_llm_status(state);
      timeline_.after(250ms,
                      [this, generation, step, started] { download_step(generation, step + 1, started); });
      return;
    }
    model.downloading = false;
    model.download_required = false;
    model.available = true;
    const auto elapsed = std::chrono::duration<double, std::milli>(timeline_.now() - started).count();
    emit({{"event", "model_download"}, {"kind", "local_ai"}, {"ms", elapsed}});
    emit_llm_status(state);
  });
}

void Service::embed(const Json& command) {
  const auto id = string_member(command, "id");
  if (!id || id->empty()) {
    diagnostic("embed without an id cannot be answered");
    return;
  }
  const auto error = [&](std::string_view text) {
    emit({{"event", "embed_error"}, {"id", *id}, {"text", text}});
  };
  // The reply book decides when it has an embed section; otherwise only the stand-in model is answered.
  if (!book_.embed && !is_standin_search_model(string_member(command, "model_dir").value_or(""))) {
    return error(kNoSearchModel);
  }
  if (book_.embed && book_.embed->error) return error(*book_.embed->error);

  auto texts = command.find("token_ids");
  if (texts == command.end() || !texts->is_array())
    return error("The embedding request carries no token ids.");
  std::vector<std::vector<float>> vectors;
  for (const auto& ids : *texts) {
    if (!ids.is_array()) return error("The embedding request carries no token ids.");
    std::vector<std::uint64_t> tokens;
    for (const auto& token : ids) {
      if (!token.is_number_unsigned()) return error("The embedding request carries an invalid token id.");
      tokens.push_back(token.get<std::uint64_t>());
    }
    vectors.push_back(book_.embed ? book_.embed->vector_for(tokens)
                                  : search_standin::hashed_embedding(tokens));
  }
  Event result = {{"event", "embed_result"},
                  {"id", *id},
                  {"vectors", encode_vectors(vectors)},
                  {"count", vectors.size()},
                  {"dimensions",
                   book_.embed ? book_.embed->dimensions : search_standin::kEmbeddingDimension}};
  const auto delay = book_.embed ? book_.embed->after : std::chrono::milliseconds(0);
  with_state([&](State& state) {
    const auto token = ++state.model.next_token;
    state.model.embedding[*id] = token;
    timeline_.after(delay, [this, id = *id, token, result = std::move(result)] {
      with_state([&](State& later) {
        auto pending = later.model.embedding.find(id);
        if (later.hung || pending == later.model.embedding.end() || pending->second != token) return;
        later.model.embedding.erase(pending);
        emit(result);
      });
    });
  });
}

void Service::embed_cancel(const Json& command) {
  const auto id = string_member(command, "id");
  if (!id) return;
  with_state([&](State& state) { state.model.embedding.erase(*id); });
}

}  // namespace corvalune::capture_standin
