// Query and chunk embeddings through a fake capture service: a registered command sink that records every
// command line and answers embed commands from its own thread through the embedder's pending replies, the
// way the service's output reader does.

#include "search/embedding/embed.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvalune::testing {
namespace {

using search::embedding::Embedder;
using EmbedReply = search::embedding::Reply;
using search::embedding::TokenIds;
using namespace std::chrono_literals;

// The capture service's side of embedding: answers each embed command with what `answer` returns for it
// (none: never answers).
class FakeEmbeddingService {
 public:
  using Answer = std::function<std::optional<EmbedReply>(const nlohmann::json& command)>;

  // The sink and the thread both capture this, so the object has to stay at one address. The sink
  // goes in before the thread starts, and a command that arrives in between simply waits in the
  // queue.
  FakeEmbeddingService(Embedder& embedder, Answer answer) : embedder_(embedder), answer_(std::move(answer)) {
    embedder_.set_command_sink([this](const std::string& line) -> Result<void> {
      {
        // The sink runs on the thread that calls embed while the responder reads the same
        // containers, hence the lock. The line is stored twice: lines_ keeps the full history for
        // the assertions, queue_ is drained as answers go out.
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        queue_.push_back(line);
      }
      // Notifying after the inner block has released the mutex lets the woken responder take it
      // straight away.
      changed_.notify_all();
      return ok();
    });
    responder_ = std::jthread([this](std::stop_token stop) { respond(stop); });
  }
  // Taking the sink out first keeps the embedder from calling into a dying object through the
  // captured this. Member destruction then asks the responder to stop and joins it, after which
  // another fake can be attached to the same embedder.
  ~FakeEmbeddingService() { embedder_.set_command_sink({}); }
  FakeEmbeddingService(const FakeEmbeddingService&) = delete;
  FakeEmbeddingService& operator=(const FakeEmbeddingService&) = delete;

  // Returns a copy made under the lock, so a test can inspect it while the responder is still
  // running.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Parses a snapshot without holding the lock. A line that is not valid JSON throws and so fails
  // the test.
  std::vector<nlohmann::json> commands() {
    std::vector<nlohmann::json> parsed;
    for (const auto& line : lines()) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
  }

 private:
  void respond(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // This wait returns the predicate's value, so it yields false only when a stop was requested
    // and the queue is empty. Commands already queued at that moment are still handled before the
    // thread ends.
    while (changed_.wait(lock, stop, [&] { return !queue_.empty(); })) {
      const auto command = nlohmann::json::parse(queue_.front());
      queue_.pop_front();
      // Cancel commands are recorded by the sink but get no reply. The lock is still held here, as
      // the next wait requires.
      if (command["command"] != "embed") continue;
      // The lock is dropped while answering because the reply lets embed continue on its own
      // thread, where sending the next batch enters the sink and needs this mutex.
      lock.unlock();
      if (auto reply = answer_(command)) embedder_.answer(command["id"], std::move(*reply));
      lock.lock();
    }
  }

  // Held by reference, so the embedder must outlive the fake; the tests declare it first.
  Embedder& embedder_;
  Answer answer_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::string> lines_;
  std::deque<std::string> queue_;
  std::jthread responder_;  // last: stops before the rest goes away
};

// Per text of the batch: its token count and its first token id, so every row names its text.
std::optional<EmbedReply> describe_texts(const nlohmann::json& command) {
  // Yields two floats per text, so it fits only calls with dimension 2. For example [[7,7,7],[8]]
  // becomes 3, 7, 1, 8. An empty text would give 0, -1.
  std::vector<float> floats;
  for (const auto& ids : command["token_ids"]) {
    floats.push_back(static_cast<float>(ids.size()));
    floats.push_back(ids.empty() ? -1.0f : ids[0].get<float>());
  }
  return EmbedReply(std::move(floats));
}

// Turns "embed-12" into 12 so that tests can compare distances between identifiers. An identifier
// without digits after the prefix makes stoull throw.
std::uint64_t id_number(const nlohmann::json& command) {
  return std::stoull(command["id"].get<std::string>().substr(std::string("embed-").size()));
}

class Embedding : public ::testing::Test {
 protected:
  // Publishing a folder up front gets embed past its model check. The fake never opens the folder,
  // so it need not exist.
  void SetUp() override { embedder_.publish_model_dir("/models/search"); }

  Embedder embedder_;
};

TEST_F(Embedding, NothingToEmbedNeedsNeitherModelNorService) {
  // Both prerequisites are removed, and with a text to embed either one would be an error. An
  // empty input therefore has to return before those checks.
  embedder_.publish_model_dir({});
  embedder_.set_command_sink({});
  EXPECT_EQ(embedder_.embed({}, 768, 10s), Result<std::vector<float>>(std::vector<float>{}));
  // Dimension 0 is refused once there is a text, but here the empty input wins, so it is tested
  // before the dimension.
  EXPECT_EQ(embedder_.embed({}, 0, 10s), Result<std::vector<float>>(std::vector<float>{}));
}

// Each step leaves a later check failing too, which pins the order: dimension, then model folder,
// then sink.
TEST_F(Embedding, RefusesBeforeSendingAnything) {
  embedder_.set_command_sink({});
  EXPECT_EQ(embedder_.embed({{1}}, 0, 10s),
            Result<std::vector<float>>(fail(uncoded, "the embedding dimension must be positive")));
  EXPECT_EQ(embedder_.embed({{1}}, 2, 10s),
            Result<std::vector<float>>(fail(uncoded, "The capture service is not running.")));

  // A sink that fails has its own error passed through unchanged, instead of the call waiting for
  // an answer and reporting a timeout.
  embedder_.set_command_sink([](const std::string&) -> Result<void> { return fail(uncoded, "pipe closed"); });
  EXPECT_EQ(embedder_.embed({{1}}, 2, 10s), Result<std::vector<float>>(fail(uncoded, "pipe closed")));

  // The failing sink is still installed, yet the missing model is what gets reported, so the model
  // check comes before the send.
  embedder_.publish_model_dir({});
  EXPECT_EQ(embedder_.embed({{1}}, 2, 10s),
            Result<std::vector<float>>(fail(uncoded, "The search model has not been downloaded yet.")));
}

TEST_F(Embedding, MoreThanOneBatchGoesShortestFirstAndComesBackInInputOrder) {
  FakeEmbeddingService service(embedder_, describe_texts);
  // Text i starts with token 100 + i. Text 0 is the longest; texts 1..16 come in three lengths, so equal
  // lengths must keep their input order inside the batch.
  std::vector<TokenIds> texts;
  // Parentheses matter: this is nine copies of token 100, while braces would make a text of the
  // two tokens 9 and 100.
  texts.push_back(TokenIds(9, 100));
  // Lengths cycle with i: text 1 has 2 tokens, text 2 has 3, text 3 has 1.
  for (std::uint32_t i = 1; i <= 16; ++i) texts.push_back(TokenIds(1 + (i % 3), 100 + i));

  auto floats = embedder_.embed(texts, 2, 10s);
  ASSERT_TRUE(floats) << floats.error();
  // 17 texts times 2 floats.
  ASSERT_EQ(floats->size(), 34u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Row 0 is the telling one: its text travels in the second batch, but its floats must come
    // first in the result.
    EXPECT_EQ((*floats)[2 * i], static_cast<float>(texts[i].size())) << i;
    EXPECT_EQ((*floats)[2 * i + 1], static_cast<float>(100 + i)) << i;
  }

  const auto commands = service.commands();
  ASSERT_EQ(commands.size(), 2u);
  std::vector<std::uint32_t> first_batch;
  for (const auto& ids : commands[0]["token_ids"]) first_batch.push_back(ids[0].get<std::uint32_t>());
  // Length 1 holds texts 3, 6, 9, 12, 15, length 2 holds 1, 4, 7, 10, 13, 16 and length 3 holds 2,
  // 5, 8, 11, 14. That makes 16 texts and leaves the nine-token text for the second command.
  EXPECT_EQ(first_batch, (std::vector<std::uint32_t>{103, 106, 109, 112, 115, 101, 104, 107, 110, 113, 116,
                                                     102, 105, 108, 111, 114}));
  EXPECT_EQ(commands[1]["token_ids"], nlohmann::json::array({texts[0]}));
  EXPECT_EQ(id_number(commands[1]), id_number(commands[0]) + 1);
}

TEST_F(Embedding, SixteenTextsOrFewerKeepTheirOrder) {
  FakeEmbeddingService service(embedder_, describe_texts);
  // The longer text comes first on purpose: sorting by length would swap the two, and the command
  // below would show it.
  auto floats = embedder_.embed({{7, 7, 7}, {8}}, 2, 10s);
  ASSERT_TRUE(floats) << floats.error();
  const auto commands = service.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["token_ids"], nlohmann::json::parse("[[7,7,7],[8]]"));
  EXPECT_EQ(*floats, (std::vector<float>{3, 7, 1, 8}));
}

TEST_F(Embedding, TheCommandIsOneCompactObjectWithSortedMembers) {
  FakeEmbeddingService service(embedder_, describe_texts);
  // The literal is split because b, a and d are hex digits and would otherwise be read as part of
  // the \xff escape. The lone 0xFF byte is not valid UTF-8 and must arrive as the replacement
  // character, EF BF BD.
  embedder_.publish_model_dir(
      "/models/\xff"
      "bad");
  ASSERT_TRUE(embedder_.embed({{1, 2}, {3}}, 2, 10s));
  const auto lines = service.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string id = service.commands()[0]["id"];
  EXPECT_TRUE(id.starts_with("embed-")) << id;
  // Compared as raw text, since parsing would hide both the member order and any extra whitespace.
  EXPECT_EQ(lines[0], R"({"command":"embed","id":")" + id +
                          "\",\"model_dir\":\"/models/\xEF\xBF\xBD"
                          R"(bad","token_ids":[[1,2],[3]]})");
}

TEST_F(Embedding, AnswersThatCannotBeUsedFailTheWholeCall) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<TokenIds> texts;
    std::uint64_t dimension;
    EmbedReply reply;
    std::string error;
  };
  // The size rows miss by one float: 767 for one text of 768, and 3 where two texts of 2 need 4.
  // The non-finite rows have the right size, so only the value check can refuse them.
  const std::vector<Case> cases = {
      {{{1}},
       768,
       EmbedReply(std::vector<float>(767, 0.5f)),
       "the capture service answered search vectors of the wrong size"},
      {{{1}, {2}},
       2,
       EmbedReply(std::vector<float>{1, 2, 3}),
       "the capture service answered search vectors of the wrong size"},
      {{{1}}, 2, EmbedReply(std::vector<float>{0.5f, nan}), "the capture service returned a non-finite embedding"},
      {{{1}},
       2,
       EmbedReply(std::vector<float>{-infinity, 1}),
       "the capture service returned a non-finite embedding"},
      {{{1}}, 2, EmbedReply(fail(uncoded, "the model crashed")), "the model crashed"},
  };
  for (const Case& c : cases) {
    // A fresh fake per case; the previous one has cleared its sink by the end of its iteration.
    // The lambda hands out a copy of the reply because respond moves from what it receives.
    FakeEmbeddingService service(embedder_,
                                 [&](const nlohmann::json&) { return std::optional<EmbedReply>(c.reply); });
    EXPECT_EQ(embedder_.embed(c.texts, c.dimension, 10s), Result<std::vector<float>>(fail(uncoded, c.error)));
  }
}

TEST_F(Embedding, AFailedSecondBatchDiscardsTheFirst) {
  // A plain int is enough because only the responder thread touches it. It is declared before the
  // service, so it is still alive when that thread is joined.
  int batches = 0;
  FakeEmbeddingService service(embedder_, [&](const nlohmann::json& command) -> std::optional<EmbedReply> {
    if (++batches == 2) return EmbedReply(fail(uncoded, "out of memory"));
    return describe_texts(command);
  });
  // 17 texts make batches of 16 and 1. The first succeeds, but the caller gets only the error and
  // no partial floats.
  EXPECT_EQ(embedder_.embed(std::vector<TokenIds>(17, TokenIds{1}), 2, 10s),
            Result<std::vector<float>>(fail(uncoded, "out of memory")));
}

TEST_F(Embedding, ATimedOutRequestIsCancelledAndItsLateAnswerDropped) {
  FakeEmbeddingService service(embedder_, [](const nlohmann::json&) { return std::optional<EmbedReply>(); });
  EXPECT_EQ(embedder_.embed({{1, 2}}, 2, 1s),
            Result<std::vector<float>>(fail(uncoded, "The capture service did not embed in time.")));
  const auto lines = service.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string id = nlohmann::json::parse(lines[0])["id"];
  EXPECT_EQ(lines[1], R"({"command":"embed_cancel","id":")" + id + R"("})");
  // The timeout has already withdrawn the request, so false here means that no one was waiting
  // under this identifier.
  EXPECT_FALSE(embedder_.answer(id, EmbedReply(std::vector<float>{1, 2})));
}

TEST_F(Embedding, IdentifiersKeepCountingAcrossCalls) {
  FakeEmbeddingService service(embedder_, describe_texts);
  ASSERT_TRUE(embedder_.embed({{1}}, 2, 10s));
  ASSERT_TRUE(embedder_.embed(std::vector<TokenIds>(17, TokenIds{1}), 2, 10s));
  const auto commands = service.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(id_number(commands[1]), id_number(commands[0]) + 1);
  // One command from the first call and two from the second. Only distances are checked, so the
  // starting number stays free.
  EXPECT_EQ(id_number(commands[2]), id_number(commands[0]) + 2);
}

// Each embedder has its own model folder, sink, identifiers and waiting requests.
TEST(Embedders, TwoInOneProcessDoNotSeeEachOther) {
  Embedder first;
  Embedder second;
  first.publish_model_dir("/models/first");
  FakeEmbeddingService first_service(first, describe_texts);
  EXPECT_EQ(second.published_model_dir(), std::nullopt);
  // The first embedder has both a folder and a sink by now, so either one leaking across would
  // change this error. Once the second has its own folder, the error moves on to the missing sink.
  EXPECT_EQ(second.embed({{1}}, 2, 10s),
            Result<std::vector<float>>(fail(uncoded, "The search model has not been downloaded yet.")));
  second.publish_model_dir("/models/second");
  EXPECT_EQ(second.embed({{1}}, 2, 10s),
            Result<std::vector<float>>(fail(uncoded, "The capture service is not running.")));

  // A constant answer that describe_texts would not give for {5}, namely 9, 9 against 1, 5, shows
  // which service replied.
  FakeEmbeddingService second_service(second, [](const nlohmann::json&) {
    return std::optional<EmbedReply>(std::vector<float>{9, 9});
  });
  EXPECT_EQ(first.embed({{5}}, 2, 10s), Result<std::vector<float>>(std::vector<float>{1, 5}));
  EXPECT_EQ(second.embed({{5}}, 2, 10s), Result<std::vector<float>>(std::vector<float>{9, 9}));
  const auto first_commands = first_service.commands();
  const auto second_commands = second_service.commands();
  ASSERT_EQ(first_commands.size(), 1u);
  ASSERT_EQ(second_commands.size(), 1u);
  EXPECT_EQ(first_commands[0]["model_dir"], "/models/first");
  EXPECT_EQ(second_commands[0]["model_dir"], "/models/second");

  // A request waiting on one is neither answered nor failed through the other.
  ASSERT_TRUE(first.register_request("waiting"));
  EXPECT_FALSE(second.answer("waiting", EmbedReply(std::vector<float>{1, 2})));
  second.fail_waiting("The capture service stopped before answering.");
  // A deadline of now makes this a poll rather than a wait. Had the second embedder's answer or
  // failure reached this request, a reply would come back instead of nullopt.
  EXPECT_EQ(first.wait("waiting", std::chrono::steady_clock::now()), std::nullopt);
}

}  // namespace
}  // namespace corvalune::testing
