/*
 * Serves HTTP on a loopback socket and answers from a list of scripted rules, or from a small
 * model of an Ollama server when no rule matches. An accept thread starts one thread per
 * connection; that thread reads a request, records it, picks a reply under the lock and then
 * writes it in send_reply without holding the lock. Scripts, models, loaded names and records
 * share mutex_, which is not recursive, so default_reply and is_installed rely on the caller
 * holding it. Sockets are shut down by the destructor but closed by their own threads, and the
 * destructor's order of steps depends on that.
 */
#include "support/scripted_ollama.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_request.h"
#include "support/loopback_listener.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A member that is a string, else empty (scripts may hold odd entries on purpose).
std::string text_member(const json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Turns a name or a partial object into a full entry. emplace leaves an existing key alone, so an
// object that brings its own size or details keeps them, while "llama3:latest" alone gets that
// text as both name and model and the fixed values for the rest.
json tags_entry(const json& entry) {
  json full = entry.is_string() ? json{{"name", entry}} : entry;
  if (!full.contains("model") && full["name"].is_string()) full["model"] = full["name"];
  full.emplace("modified_at", "2026-11-02T09:14:05.127000+00:00");
  full.emplace("size", 3338801804);
  full.emplace("digest", "a2af6cc3eb7fa8be8504abaf9b04e88f17a119ec3f04a3addf55f92841195f5a");
  full.emplace("details", json{{"parent_model", ""},
                               {"format", "gguf"},
                               {"family", "gemma3"},
                               {"families", {"gemma3"}},
                               {"parameter_size", "4.3B"},
                               {"quantization_level", "Q4_K_M"}});
  return full;
}

// Builds one record without its newline; send_reply adds that when the step ends a line. The
// counters and done_reason go on the final record alone.
std::string chat_record(const std::string& model, const std::string& content, bool done) {
  json record = {{"model", model},
                 {"created_at", "2026-11-02T09:14:05.127000Z"},
                 {"message", {{"role", "assistant"}, {"content", content}}},
                 {"done", done}};
  if (done) {
    record["done_reason"] = "stop";
    record["total_duration"] = 1200000;
    record["eval_count"] = 2;
  }
  return record.dump();
}

ScriptedOllama::Step line_step(std::string line) {
  ScriptedOllama::Step step;
  step.line = std::move(line);
  return step;
}

// A pause with nothing to send. Without has_line = false the empty line would still go out after
// the hold, as a chunk holding a lone newline.
ScriptedOllama::Step hold_step() {
  ScriptedOllama::Step step;
  step.hold = true;
  step.has_line = false;
  return step;
}

}  // namespace

// The thread starts last because accept_loop reads listener_ at once.
ScriptedOllama::ScriptedOllama() {
  const auto listener = listen_on_loopback(64, "scripted Ollama");
  listener_ = listener.socket;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: set the flag and wake the connection threads, wake and join the acceptor so
// that no connection can be added any more, then join the connection threads.
ScriptedOllama::~ScriptedOllama() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown makes a blocked recv or send return, yet keeps the descriptor number taken. The
    // connection's own thread closes it.
    for (int connection : open_connections_) ::shutdown(connection, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before the listener is closed, so accept4 never runs on a number that has been given to
  // another socket.
  acceptor_.join();
  ::close(listener_);
  std::vector<Connection> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // Joined without the lock, since each of these threads takes mutex_ to close its socket and
  // would otherwise wait forever.
  for (auto& connection : connections) connection.thread.join();
}

std::string ScriptedOllama::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ScriptedOllama::set_version(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

// Entries are not merged by name: a second one with the same name is also listed, but is_installed
// finds the first.
void ScriptedOllama::add_model(const json& entry) {
  std::lock_guard lock(mutex_);
  models_.push_back(tags_entry(entry));
}

void ScriptedOllama::set_loaded(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  loaded_ = std::move(names);
}

std::vector<std::string> ScriptedOllama::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

// Rules are tried in the order they were added, so a broad rule added early hides a narrower one
// behind it until its count is used up.
void ScriptedOllama::script(Match match, Reply reply, int times) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(match), std::move(reply), times});
}

// Nothing sets the flag back. Waiting replies see it on their next polling round in wait, about 10
// ms later at most.
void ScriptedOllama::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// Returns a snapshot: body_bytes, finished and client_left of a running reply change in the
// server's own records, not in this copy.
std::vector<ScriptedOllama::Recorded> ScriptedOllama::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ScriptedOllama::Recorded> ScriptedOllama::requests(const std::string& path) const {
  std::vector<Recorded> found;
  for (auto& request : requests()) {
    if (request.path == path) found.push_back(std::move(request));
  }
  return found;
}

// Replaces the previous observer. A request that has already copied the old one still calls it.
void ScriptedOllama::on_request(std::function<void(const Recorded&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// The fragments "a" and "b" with done give three lines: two with done false, then an empty one
// with done true. Without done the stream simply stops after "b".
std::vector<ScriptedOllama::Step> ScriptedOllama::chat_lines(const std::vector<std::string>& fragments,
                                                             bool done) {
  std::vector<Step> steps;
  for (const auto& fragment : fragments) steps.push_back(line_step(chat_record("scripted", fragment, false)));
  if (done) steps.push_back(line_step(chat_record("scripted", "", true)));
  return steps;
}

ScriptedOllama::Reply ScriptedOllama::chat_reply(const std::vector<std::string>& fragments, bool done) {
  Reply reply;
  reply.content_type = "application/x-ndjson";
  reply.streamed = true;
  reply.steps = chat_lines(fragments, done);
  return reply;
}

ScriptedOllama::Reply ScriptedOllama::json_reply(int status, const json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

ScriptedOllama::Reply ScriptedOllama::error_reply(int status, const std::string& error) {
  return json_reply(status, json{{"error", error}});
}

ScriptedOllama::Reply ScriptedOllama::text_reply(int status, std::string content_type, std::string body) {
  Reply reply;
  reply.status = status;
  reply.content_type = std::move(content_type);
  reply.body = std::move(body);
  return reply;
}

// A string is sent as its raw text, not as a quoted JSON string, which lets a script send lines
// that are not valid JSON.
ScriptedOllama::Reply ScriptedOllama::stream_reply(const std::vector<json>& lines) {
  Reply reply;
  reply.content_type = "application/x-ndjson";
  reply.streamed = true;
  for (const auto& line : lines)
    reply.steps.push_back(line_step(line.is_string() ? line.get<std::string>() : line.dump()));
  return reply;
}

// Adds to what is already there: models and replies are appended, while version and loaded replace
// the old values. A member of the wrong type throws, and whatever was applied before it stays
// applied.
void ScriptedOllama::apply_script(const json& script) {
  if (script.contains("version")) {
    set_version(script["version"].is_null() ? std::nullopt
                                            : std::optional(script["version"].get<std::string>()));
  }
  for (const auto& model : script.value("models", json::array())) add_model(model);
  if (script.contains("loaded")) set_loaded(script["loaded"].get<std::vector<std::string>>());
  for (const auto& rule : script.value("replies", json::array())) {
    Match match;
    match.method = rule.value("method", "");
    match.path = rule.value("path", "");
    if (rule.contains("model")) match.model = rule["model"].get<std::string>();
    if (rule.contains("system")) match.system = rule["system"].get<std::string>();
    if (rule.contains("prompt_prefix")) match.prompt_prefix = rule["prompt_prefix"].get<std::string>();
    Reply reply;
    // The first of chunks, lines, json and body that is present decides the reply; the others are
    // then ignored.
    if (rule.contains("chunks")) {
      reply = chat_reply(rule["chunks"].get<std::vector<std::string>>(), rule.value("done", true));
    } else if (rule.contains("lines")) {
      reply = stream_reply(rule["lines"].get<std::vector<json>>());
    } else if (rule.contains("json")) {
      reply = json_reply(200, rule["json"]);
    } else {
      reply.body = rule.value("body", "");
    }
    // The defaults here are what the builder above chose, so a rule with "json" and status 500
    // keeps its JSON body and content type.
    reply.status = rule.value("status", reply.status);
    reply.reason = rule.value("reason", reply.reason);
    reply.content_type = rule.value("content_type", reply.content_type);
    const auto delay = std::chrono::milliseconds(rule.value("delay_ms", 0));
    // Set before the hold is inserted, so the hold itself adds no delay.
    for (auto& step : reply.steps) step.delay = delay;
    if (rule.contains("hold_after")) {
      // With chunks "a" and "b" there are three steps, and hold_after 2 stops before the final
      // record. A larger number such as 9 is cut to 3 and holds after the last line, before the
      // closing chunk.
      const auto at = std::min(rule["hold_after"].get<std::size_t>(), reply.steps.size());
      reply.steps.insert(reply.steps.begin() + static_cast<std::ptrdiff_t>(at), hold_step());
    }
    reply.head_delay = std::chrono::milliseconds(rule.value("head_delay_ms", 0));
    reply.hold_head = rule.value("hold_head", false);
    reply.truncate = rule.value("truncate", false);
    reply.endless = rule.value("endless", "");
    reply.as_usual = rule.value("as_usual", false);
    // The usual reply has no steps until a request arrives, so the delay is kept here for answer
    // to apply.
    reply.as_usual_line_delay = delay;
    // The parameter hides the member function of the same name, hence this->.
    this->script(std::move(match), std::move(reply), rule.value("times", -1));
  }
}

// The caller holds mutex_. Asking for "llama3" finds "llama3:latest", but asking for
// "llama3:latest" does not find an entry named plain "llama3". When nothing matches, *entry is
// left as it was.
bool ScriptedOllama::is_installed(const std::string& model, json* entry) const {
  for (const auto& candidate : models_) {
    const std::string name = text_member(candidate, "name").empty() ? text_member(candidate, "model")
                                                                    : text_member(candidate, "name");
    if (name == model || name == model + ":latest") {
      if (entry) *entry = candidate;
      return true;
    }
  }
  return false;
}

void ScriptedOllama::accept_loop() {
  while (true) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    // Checked under the same lock that sets the flag, so a connection accepted during the stop is
    // closed here instead of being added after the destructor has gone through the list.
    if (stopping_) {
      if (connection >= 0) ::close(connection);
      return;
    }
    if (connection < 0) continue;
    // Joining under the lock cannot deadlock: done is set after the thread has given the lock back
    // for the last time.
    std::erase_if(connections_, [](Connection& running) {
      if (!running.done->load()) return false;
      running.thread.join();
      return true;
    });
    // Listed before its thread exists, so the destructor can wake the thread however early it
    // stops.
    open_connections_.push_back(connection);
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, connection, done] {
                              answer(connection);
                              {
                                // Removing and closing happen under one lock; otherwise the
                                // destructor could shut down a number that is already in use for
                                // something else.
                                std::lock_guard closing(mutex_);
                                std::erase(open_connections_, connection);
                                ::close(connection);
                              }
                              done->store(true);
                            }),
                            done});
  }
}

void ScriptedOllama::answer(int connection) {
  auto incoming = read_http_request(
      [&](char* into, std::size_t size) -> long { return ::recv(connection, into, size, 0); });
  // A request that could not be read gets neither a reply nor a record.
  if (!incoming) return;
  Recorded record;
  record.method = incoming->method;
  record.path = incoming->target;
  record.body = incoming->body;
  // Parses without exceptions; an empty or non-JSON body ends up as null.
  record.json = json::parse(incoming->body, nullptr, false);
  if (record.json.is_discarded()) record.json = nullptr;

  std::optional<Reply> reply;
  std::size_t index = 0;
  std::function<void(const Recorded&)> observer;
  {
    std::lock_guard lock(mutex_);
    // The index stays valid because records are never removed, whereas a reference would break
    // when the vector grows.
    index = requests_.size();
    requests_.push_back(record);
    observer = observer_;
    const json& body = record.json;
    const json* messages = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
    // Looks at the first message with the role. No such message gives nullopt, which differs from
    // an empty content.
    const auto message_of = [&](std::string_view role) -> std::optional<std::string> {
      if (!messages || !messages->is_array()) return std::nullopt;
      for (const auto& message : *messages) {
        if (text_member(message, "role") == role) return text_member(message, "content");
      }
      return std::nullopt;
    };
    for (auto& rule : rules_) {
      // A count of 2 goes to 1 and then 0, after which the rule is skipped. Negative counts are
      // never lowered and so never run out.
      if (rule.times == 0) continue;
      const Match& match = rule.match;
      if (!match.method.empty() && match.method != record.method) continue;
      // Unlike the method, an empty path is no wildcard: the path must be equal.
      if (match.path != record.path) continue;
      if (match.model && text_member(body, "model") != *match.model) continue;
      // A request without a system message does not match even a rule that asks for an empty one.
      if (match.system && message_of("system") != match.system) continue;
      if (match.prompt_prefix) {
        // "prompt" is used when there is no user message at all, not when that message is empty.
        const std::string user = message_of("user").value_or(text_member(body, "prompt"));
        if (!user.starts_with(*match.prompt_prefix)) continue;
      }
      if (rule.times > 0) --rule.times;
      reply = rule.reply;
      // Of the rule, just the two delays are carried over; its status, holds and endless text are
      // not. Loading or installing takes effect now, before the delay.
      if (rule.reply.as_usual) {
        reply = default_reply(record);
        reply->head_delay = rule.reply.head_delay;
        for (auto& step : reply->steps) step.delay = rule.reply.as_usual_line_delay;
      }
      break;
    }
    if (!reply) reply = default_reply(record);
  }
  // Called without the lock, so the observer may use this server's public methods. The reply is
  // already chosen by then, so a rule it adds counts from the next request, and a slow observer
  // delays this reply.
  if (observer) observer(record);
  send_reply(connection, index, *reply);
}

// Like Ollama itself, for the world this server describes. Called with the lock held.
ScriptedOllama::Reply ScriptedOllama::default_reply(const Recorded& request) {
  const json& body = request.json;
  const std::string model = text_member(body, "model");
  const std::string not_found = "model '" + model + "' not found";
  if (request.method == "GET" && request.path == "/api/version") {
    if (!version_) return text_reply(404, "text/plain", "404 page not found");
    return json_reply(200, json{{"version", *version_}});
  }
  if (request.method == "GET" && request.path == "/api/tags")
    return json_reply(200, json{{"models", models_}});
  if (request.method == "GET" && request.path == "/api/ps") {
    // Loaded names need not be installed; tags_entry fills in the remaining members for them.
    json models = json::array();
    for (const auto& name : loaded_) {
      json entry = tags_entry(name);
      entry["expires_at"] = "2026-11-02T09:44:05.127000Z";
      entry["size_vram"] = 3338801804;
      models.push_back(std::move(entry));
    }
    return json_reply(200, json{{"models", models}});
  }
  if (request.method == "POST" && request.path == "/api/show") {
    json entry;
    if (!is_installed(model, &entry)) return error_reply(404, not_found);
    json reply = {
        {"modelfile", "FROM scripted"}, {"details", entry["details"]}, {"capabilities", {"completion"}}};
    for (const char* key : {"remote_host", "remote_model"}) {
      if (entry.contains(key)) reply[key] = entry[key];
    }
    return json_reply(200, reply);
  }
  if (request.method == "POST" && request.path == "/api/generate") {
    // Only a numeric 0 unloads; a text such as "0s" is treated as a load. Unloading comes before
    // the check for the model, so an unknown name also gets 200.
    const bool unload = body.is_object() && body.contains("keep_alive") && body["keep_alive"] == 0;
    if (unload) {
      std::erase_if(loaded_,
                    [&](const std::string& name) { return name == model || name == model + ":latest"; });
      return json_reply(200,
                        json{{"model", model}, {"response", ""}, {"done", true}, {"done_reason", "unload"}});
    }
    if (!is_installed(model)) return error_reply(404, not_found + ", try pulling it first");
    json entry;
    is_installed(model, &entry);
    // Stores the installed name, so warming up "llama3" lists "llama3:latest", and the check below
    // keeps a repeated warm-up from listing it twice.
    const std::string name = text_member(entry, "name").empty() ? model : text_member(entry, "name");
    if (std::ranges::find(loaded_, name) == loaded_.end()) loaded_.push_back(name);
    return json_reply(200, json{{"model", model}, {"response", ""}, {"done", true}, {"done_reason", "load"}});
  }
  // A chat leaves the list of loaded models unchanged.
  if (request.method == "POST" && request.path == "/api/chat") {
    if (!is_installed(model)) return error_reply(404, not_found + ", try pulling it first");
    return chat_reply({"Scripted ", "reply."});
  }
  if (request.method == "POST" && request.path == "/api/pull") {
    // Installed when the reply is chosen, before the first progress line goes out, so /api/tags
    // already lists it during the pull. "llama3" becomes "llama3:latest"; a name with a tag is
    // kept.
    if (!is_installed(model))
      models_.push_back(tags_entry(model.find(':') == std::string::npos ? model + ":latest" : model));
    return stream_reply({json{{"status", "pulling manifest"}},
                         json{{"status", "pulling a2af6cc3eb7f"},
                              {"digest", "sha256:a2af6cc3eb7f"},
                              {"total", 200},
                              {"completed", 50}},
                         json{{"status", "pulling a2af6cc3eb7f"},
                              {"digest", "sha256:a2af6cc3eb7f"},
                              {"total", 200},
                              {"completed", 200}},
                         json{{"status", "verifying sha256 digest"}}, json{{"status", "writing manifest"}},
                         json{{"status", "success"}}});
  }
  return text_reply(404, "text/plain", "404 page not found");
}

// Polls in rounds of about 10 ms because it has to notice the client leaving as well as the time,
// a release or the stop. With until_released the time is ignored, so callers pass an empty one.
ScriptedOllama::Wait ScriptedOllama::wait(int connection, std::chrono::steady_clock::time_point until,
                                          bool until_released) {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return Wait::stopping;
      if (until_released && released_) return Wait::released;
    }
    if (!until_released && std::chrono::steady_clock::now() >= until) return Wait::elapsed;
    pollfd watch{.fd = connection, .events = POLLIN | POLLRDHUP, .revents = 0};
    if (::poll(&watch, 1, 10) > 0) {
      char byte;
      // Peeks, so no byte is consumed. A result of 0 means the client closed its sending side,
      // which counts as leaving even if it could still read.
      const ssize_t got = ::recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return Wait::client_left;
      // The unread byte would make poll return at once each round, and the loop would spin without
      // this pause.
      if (got > 0) std::this_thread::sleep_for(10ms);  // a pipelined request: not ours to read
    }
  }
}

// Not called by send_reply when a wait ends because of the stop, so such a record keeps finished
// false.
void ScriptedOllama::mark(std::size_t index, bool client_left, std::size_t body_bytes) {
  std::lock_guard lock(mutex_);
  requests_[index].client_left = client_left;
  requests_[index].finished = true;
  requests_[index].body_bytes = body_bytes;
}

void ScriptedOllama::publish(std::size_t index, std::size_t body_bytes) {
  std::lock_guard lock(mutex_);
  requests_[index].body_bytes = body_bytes;
}

// reply.endless must not be empty, or the payload loop would never finish; both callers check
// this.
bool ScriptedOllama::send_endless(int connection, std::size_t index, const Reply& reply,
                                  std::size_t& body_bytes) {
  std::string payload;
  while (payload.size() < 64 * 1024) payload += reply.endless;
  // The payload is made of whole repetitions: a text of 10 bytes is repeated 6554 times to 65540
  // bytes, and its chunk size line reads "10004" in hexadecimal.
  std::string block = payload;
  if (reply.streamed) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    block = std::string(size) + payload + "\r\n";
  }
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return true;
      requests_[index].body_bytes = body_bytes;  // readable while the answer goes on
    }
    // Sent without the lock, because a client that does not read can block it; the destructor's
    // shutdown ends such a send.
    if (!send_all(connection, block)) return false;
    body_bytes += payload.size();
  }
}

void ScriptedOllama::send_reply(int connection, std::size_t index, const Reply& reply) {
  std::size_t body_bytes = 0;
  // Both helpers read body_bytes when they are called, so they record the count reached at that
  // moment.
  const auto left = [&] { mark(index, true, body_bytes); };
  const auto done = [&] { mark(index, false, body_bytes); };
  if (reply.head_delay.count() > 0) {
    const auto result = wait(connection, std::chrono::steady_clock::now() + reply.head_delay, false);
    if (result == Wait::client_left) return left();
    if (result == Wait::stopping) return;
  }
  if (reply.hold_head) {
    const auto result = wait(connection, {}, true);
    if (result == Wait::client_left) return left();
    if (result == Wait::stopping) return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? std::string(reason_phrase(reply.status)) : reply.reason) + "\r\n";
  head += "Content-Type: " + reply.content_type + "\r\nConnection: close\r\n";
  if (!reply.streamed) {
    // Without a length the client can tell the end of the body only by the connection closing,
    // which is what an endless answer needs.
    if (reply.endless.empty()) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!send_all(connection, head + "\r\n" + reply.body)) return left();
    body_bytes = reply.body.size();
    if (!reply.endless.empty() && !send_endless(connection, index, reply, body_bytes)) return left();
    return done();
  }
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (!send_all(connection, head)) return left();
  for (const auto& step : reply.steps) {
    if (step.delay.count() > 0) {
      const auto result = wait(connection, std::chrono::steady_clock::now() + step.delay, false);
      if (result == Wait::client_left) return left();
      if (result == Wait::stopping) return;
    }
    if (step.hold) {
      const auto result = wait(connection, {}, true);
      if (result == Wait::client_left) return left();
      if (result == Wait::stopping) return;
    }
    if (!step.has_line) continue;
    // The newline is part of the chunk and of body_bytes: a line of 25 characters is sent as 26
    // bytes with the size "1a".
    const std::string line = step.ends_line ? step.line + "\n" : step.line;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    if (!send_all(connection, std::string(size) + line + "\r\n")) return left();
    body_bytes += line.size();
    publish(index, body_bytes);  // readable while the steps go on, as during an endless answer
  }
  if (!reply.endless.empty() && !send_endless(connection, index, reply, body_bytes)) return left();
  // Leaves out the closing chunk, so the client sees a chunked body cut off when the connection
  // closes. The record still says finished, with client_left false.
  if (reply.truncate) return done();
  if (!send_all(connection, "0\r\n\r\n")) return left();
  done();
}

}  // namespace corvalune::testing
