#pragma once
// A scripted Ollama server on 127.0.0.1 (port 0) for tests: plain HTTP/1.1, one request per connection,
// speaking the Ollama API the application uses (/api/version, /api/tags, /api/show, /api/ps,
// /api/generate for warm-up and unload, /api/chat and /api/pull with streamed NDJSON lines).
//
// Without a script it behaves like a small Ollama: a version, installed models (tags), loaded models (ps)
// that warm-up adds and unload removes, a chat that answers "Scripted reply." in two fragments, and a pull
// that reports progress and then installs the model. Scripted replies, chosen by method and path and
// optionally by model, system prompt (the consumer's label) or user prompt prefix, take precedence: errors,
// HTML or other non-Ollama answers, slow, held, truncated and endless replies. Every request is recorded,
// with whether the client left before its reply ended and how many body bytes were sent.
//
// The same script as JSON (see from_script) drives the scripted_ollama executable for the browser suite.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvalune::testing {

class ScriptedOllama {
 public:
  // One line of a streamed reply, sent after `delay`; `hold` waits (after the delay, before the line)
  // until release() or until the client leaves.
  struct Step {
    std::string line;
    std::chrono::milliseconds delay{0};
    bool hold = false;
    bool has_line = true;
    bool ends_line = true;  // false: `line` is sent as it is, a piece of a line
  };
  struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::string content_type = "application/json; charset=utf-8";
    std::string body;       // a whole body, sent with its length
    bool streamed = false;  // else `steps` are sent as a chunked body, one line each
    std::vector<Step> steps;
    std::chrono::milliseconds head_delay{0};
    bool hold_head = false;  // no reply head until release() or the client leaves
    bool truncate = false;   // a streamed body ends with the connection closed, not with its last chunk
    // Sent after the body (or the streamed steps) again and again until the client leaves: an answer
    // without end. A whole body then has no length; a streamed one sends it in chunks.
    std::string endless;
    // The reply the server gives anyway (what it describes at the request's arrival), with this reply's
    // head delay and line delay: a server that is slow, not one that answers otherwise.
    bool as_usual = false;
    std::chrono::milliseconds as_usual_line_delay{0};
  };
  struct Match {
    std::string method;  // empty: any
    std::string path;
    std::optional<std::string> model;          // the body's "model"
    std::optional<std::string> system;         // the chat's system message
    std::optional<std::string> prompt_prefix;  // the start of the chat's user message (or "prompt")
  };
  struct Recorded {
    std::string method;
    std::string path;
    std::string body;
    nlohmann::json json;         // the body as JSON, null when it is not JSON
    bool client_left = false;    // the client closed the connection before the reply ended
    bool finished = false;       // the reply was written to its end (or the client left)
    std::size_t body_bytes = 0;  // reply body bytes handed to the connection so far (chunk framing aside)
  };

  ScriptedOllama();
  ~ScriptedOllama();
  ScriptedOllama(const ScriptedOllama&) = delete;
  ScriptedOllama& operator=(const ScriptedOllama&) = delete;

  // Applies a JSON script:
  //   {"version": "0.12.6" | null, "models": ["llama3:latest", {"name": …, "remote_host": …}, …],
  //    "loaded": ["llama3:latest"],
  //    "replies": [{"method", "path", "model", "system", "prompt_prefix", "times",
  //                 "status", "reason", "content_type", "body" (text) | "json" (value) |
  //                 "chunks": ["fragment", …] with "done" (default true) | "lines": ["raw" or {…}, …],
  //                 "delay_ms" (between streamed lines), "hold_after" (lines sent before a hold),
  //                 "head_delay_ms", "hold_head", "truncate", "endless" (text repeated without end),
  //                 "as_usual" (the usual reply, only as late as the delays say)}]}
  void apply_script(const nlohmann::json& script);

  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // The world the default replies describe. A null version answers /api/version with 404.
  void set_version(std::optional<std::string> version);
  // A tags entry: a name, or a whole entry object (e.g. with "remote_host").
  void add_model(const nlohmann::json& entry);
  void set_loaded(std::vector<std::string> names);
  std::vector<std::string> loaded() const;

  // Answers the first `times` matching requests (forever when negative) with `reply`; earlier scripts
  // are tried first.
  void script(Match match, Reply reply, int times = -1);
  // Lets held replies go on (also those held later).
  void release();

  std::vector<Recorded> requests() const;
  // Only those to `path`.
  std::vector<Recorded> requests(const std::string& path) const;
  // Called for every request as it arrives (method, path, body), on the connection's thread.
  void on_request(std::function<void(const Recorded&)> observer);

  // Ollama's stream lines for a chat reply of these fragments, with the final record when `done`.
  static std::vector<Step> chat_lines(const std::vector<std::string>& fragments, bool done = true);
  static Reply chat_reply(const std::vector<std::string>& fragments, bool done = true);
  static Reply json_reply(int status, const nlohmann::json& body);
  // Ollama's error form: {"error": text}.
  static Reply error_reply(int status, const std::string& error);
  static Reply text_reply(int status, std::string content_type, std::string body);
  static Reply stream_reply(const std::vector<nlohmann::json>& lines);

 private:
  struct Rule {
    Match match;
    Reply reply;
    int times = -1;
  };
  enum class Wait { elapsed, released, client_left, stopping };

  void accept_loop();
  void answer(int connection);
  Reply default_reply(const Recorded& request);
  void send_reply(int connection, std::size_t index, const Reply& reply);
  Wait wait(int connection, std::chrono::steady_clock::time_point until, bool until_released);
  void mark(std::size_t index, bool client_left, std::size_t body_bytes);
  // The body bytes sent so far, while the reply goes on.
  void publish(std::size_t index, std::size_t body_bytes);
  // Sends `reply.endless` until the client leaves or the server stops; false when the client left.
  bool send_endless(int connection, std::size_t index, const Reply& reply, std::size_t& body_bytes);
  bool is_installed(const std::string& model, nlohmann::json* entry = nullptr) const;

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::optional<std::string> version_ = "0.12.6";
  std::vector<nlohmann::json> models_;
  std::vector<std::string> loaded_;
  std::vector<Rule> rules_;
  std::vector<Recorded> requests_;
  std::function<void(const Recorded&)> observer_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections_;  // finished ones are joined as new ones arrive
  std::vector<int>
      open_connections_;  // shut down when the server stops, so no thread waits on a silent client
  std::thread acceptor_;
};

}  // namespace corvalune::testing
