/*
 * Turns lists of token ids into one flat array of floats by sending JSON commands through a
 * replaceable sink and blocking until another thread delivers each reply. embed checks the
 * request, sorts and splits the texts, and copies each batch's floats back to input order;
 * embed_batch takes one batch through registering, sending, waiting and checking. Batches run one
 * after another, so the first failure ends the whole call, and the time limit starts anew for each
 * batch.
 */
#include "search/embedding/embed.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"

namespace corvalune::search::embedding {
namespace {

constexpr std::size_t kBatchSize = 16;

constexpr std::string_view kDimensionZero = "the embedding dimension must be positive";
constexpr std::string_view kModelMissing = "The search model has not been downloaded yet.";
constexpr std::string_view kStatePoisoned = "embedding state is poisoned";
constexpr std::string_view kNotRunning = "The capture service is not running.";
constexpr std::string_view kRequestDropped = "the embedding request was dropped";
constexpr std::string_view kTimedOut = "The capture service did not embed in time.";
constexpr std::string_view kNonFinite = "the capture service returned a non-finite embedding";
// Shown to the person in Meetings: which sizes disagreed tells them nothing they can act on.
constexpr std::string_view kWrongSize = "the capture service answered search vectors of the wrong size";

std::string embed_command(const std::string& id, const std::filesystem::path& model_dir,
                          std::span<const TokenIds* const> batch) {
  nlohmann::json token_ids = nlohmann::json::array();
  for (const TokenIds* text : batch) token_ids.push_back(*text);
  // A std::map-backed object: members come out in ascending name order.
  nlohmann::json command;
  command["command"] = "embed";
  command["id"] = id;
  // A file system path may hold bytes that are not UTF-8, which JSON text cannot carry.
  command["model_dir"] = base::to_valid_utf8(model_dir.string());
  command["token_ids"] = std::move(token_ids);
  return base::json::to_compact_string(command);
}

std::string cancel_command(const std::string& id) {
  nlohmann::json command;
  command["command"] = "embed_cancel";
  command["id"] = id;
  return base::json::to_compact_string(command);
}

}  // namespace

// The sink starts empty, so send_command fails with kNotRunning until set_command_sink stores one.
Embedder::Embedder() : sink_(CommandSink{}, std::string(kStatePoisoned)) {}

Result<std::vector<float>> Embedder::embed_batch(std::span<const TokenIds* const> batch,
                                                 std::uint64_t dimension,
                                                 const std::filesystem::path& model_dir,
                                                 std::chrono::seconds limit) {
  // The atomic increment gives threads that embed at the same time different ids: embed-0, embed-1
  // and so on.
  const std::string id = fmt::format("embed-{}", request_counter_.fetch_add(1));
  // Registered before the command leaves, so an answer cannot arrive before anyone waits for it.
  (void)register_request(id);  // a fresh id is never registered already
  if (auto sent = send_command(embed_command(id, model_dir, batch)); !sent) {
    // Only a wait or forget removes an entry, and no wait follows a failed send, so without this
    // the entry would stay in the table.
    forget(id);
    return fail(std::move(sent).error());
  }
  // Taken after the send, so the time the sink needs to write the command does not count against
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Waited waited = wait_for_answer(id, deadline);
  switch (waited.end) {
    // The id was registered above, so a missing entry means that forget removed it during the
    // wait.
    case Waited::End::gone:
      return fail(uncoded, std::string(kRequestDropped));
    case Waited::End::deadline:
      // The entry is gone already, so an answer that comes later is dropped by the reader.
      base::ignore_failure(send_command(cancel_command(id)), "the reader drops a late answer anyway");
      return fail(uncoded, std::string(kTimedOut));
    case Waited::End::answered:
      break;
  }
  // An answered request can still carry a failure, for example from fail_waiting; TRY hands it to
  // the caller.
  std::vector<float> floats = TRY(std::move(waited.reply));
  // embed copies batch size × dimension floats without looking at the length again, so a short
  // reply must stop here. Three texts of dimension 4 need exactly 12 floats.
  if (floats.size() != batch.size() * dimension) {
    return fail(uncoded, std::string(kWrongSize));
  }
  if (!std::all_of(floats.begin(), floats.end(), [](float value) { return std::isfinite(value); })) {
    return fail(uncoded, std::string(kNonFinite));
  }
  return floats;
}

void Embedder::publish_model_dir(std::filesystem::path model_dir) {
  std::optional<std::filesystem::path> published;
  // An empty path is stored as no value, which embed reports as a missing model.
  if (!model_dir.empty()) published = std::move(model_dir);
  model_dir_.with_locked([&](auto& slot) { slot = std::move(published); });
}

std::optional<std::filesystem::path> Embedder::published_model_dir() const {
  auto published = model_dir_.with_locked_const([](const auto& slot) { return slot; });
  return published;
}

void Embedder::set_command_sink(CommandSink sink) {
  sink_.with_locked([&](CommandSink& slot) { slot = std::move(sink); });
}

Result<void> Embedder::send_command(const std::string& command_json) {
  // The sink runs while the slot is locked: commands from several threads pass through one at a
  // time, and set_command_sink cannot replace the sink during a call. The sink must therefore not
  // call back into either method.
  auto sent = sink_.with_locked([&](CommandSink& sink) -> Result<void> {
    if (!sink) return fail(uncoded, std::string(kNotRunning));
    return sink(command_json);
  });
  return sent;
}

// An empty list succeeds before the other checks, even with dimension zero or no model published.
Result<std::vector<float>> Embedder::embed(const std::vector<TokenIds>& texts, std::uint64_t dimension,
                                           std::chrono::seconds limit) {
  // Check the request.
  if (texts.empty()) return std::vector<float>{};
  if (dimension == 0) return fail(uncoded, std::string(kDimensionZero));
  // Copied once, so all batches of this call name the same folder even if another is published
  // meanwhile.
  const auto model_dir = published_model_dir();
  if (!model_dir) return fail(uncoded, std::string(kModelMissing));

  // Order the texts: beyond one batch, texts of similar length travel together.
  std::vector<std::size_t> order(texts.size());
  // Sorting moves these indices and leaves the texts alone, so order[n] still tells where the n-th
  // text sent belongs in the output.
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (texts.size() > kBatchSize) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return texts[a].size() < texts[b].size(); });
  }

  // Embed batch by batch and put each text's floats back at its input position.
  std::vector<float> output(texts.size() * dimension, 0.0f);
  // Forty texts go out as batches of 16, 16 and 8.
  for (std::size_t begin = 0; begin < order.size(); begin += kBatchSize) {
    const std::size_t end = std::min(begin + kBatchSize, order.size());
    std::vector<const TokenIds*> batch;
    for (std::size_t at = begin; at < end; ++at) batch.push_back(&texts[order[at]]);
    const std::vector<float> floats = TRY(embed_batch(batch, dimension, *model_dir, limit));
    for (std::size_t k = 0; k < batch.size(); ++k) {
      // With dimension 4, begin 16, k 1 and order[17] equal to 3, floats 4 to 7 of the reply land
      // at 12 to 15 of the output.
      std::copy_n(floats.begin() + static_cast<std::ptrdiff_t>(k * dimension), dimension,
                  output.begin() + static_cast<std::ptrdiff_t>(order[begin + k] * dimension));
    }
  }
  return output;
}

// A failure reply is still returned as a reply. A caller that must tell a passed deadline from a
// removed entry needs wait_for_answer instead.
std::optional<Reply> Embedder::wait(const std::string& id, std::chrono::steady_clock::time_point deadline) {
  Waited waited = replies_.wait_for_answer(id, deadline);
  if (waited.end != Waited::End::answered) return std::nullopt;
  return std::move(waited.reply);
}

}  // namespace corvalune::search::embedding
