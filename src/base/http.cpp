/*
 * Sends HTTP requests through libcurl, either blocking with the whole reply returned, or as a
 * stream of lines the caller pulls one at a time. Both share one set of options and one tracker,
 * which libcurl's callbacks feed with header lines and body pieces on the thread that drives the
 * transfer. The tracker tells the final reply's head from interim replies and followed redirects,
 * and notes when a size cap ended the transfer. A callback ends a transfer by answering a value
 * libcurl does not expect. Whatever the options point at must stay alive until the transfer is
 * over.
 */
#include "base/http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.h"

namespace corvalune::base::http {
namespace {

// libcurl's global set-up runs once, before the first handle, whichever thread comes first.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// Negative values become 0 and large ones stop at the maximum of long. Where long has 32 bits, 30
// days (2,592,000,000 ms) becomes 2,147,483,647 instead of wrapping.
long clamp_millis(std::chrono::milliseconds value) {
  return static_cast<long>(
      std::clamp<std::chrono::milliseconds::rep>(value.count(), 0, std::numeric_limits<long>::max()));
}

// The "[::1]" form is needed because libcurl's URL functions give an IPv6 host with its brackets.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// The host part of `url`, empty when it does not parse.
std::string url_host(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return {};
  std::string host;
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    // libcurl allocated `part`, so it is copied and then released with curl_free, separately from
    // the URL handle below.
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return host;
}

// What both kinds of request track of the reply: the head of the final reply, and its body up to the cap.
struct Transfer {
  std::array<char, CURL_ERROR_SIZE> errors{};
  HeaderList request_headers;
  std::size_t max_body = 0;
  bool follows_redirects = false;
  std::stop_token stop;
  std::size_t body_bytes = 0;
  // Why a cap of ours ended the transfer.
  std::optional<std::string> cap_error;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  bool location = false;
  bool head_done = false;

  std::string error_text(CURLcode code) const {
    // A cap goes first: libcurl only knows that a callback refused data and would report a general
    // write error.
    if (cap_error) return *cap_error;
    return errors[0] != '\0' ? std::string(errors.data()) : std::string(curl_easy_strerror(code));
  }

  // Counts `size` more body bytes; false once the cap is passed.
  bool take(std::size_t size) {
    body_bytes += size;
    // A cap of 0 means no cap. With a cap of 10, pieces of 6 and 4 bytes pass. After 6, a piece of
    // 5 is refused whole, so the body kept can be shorter than the cap.
    if (max_body != 0 && body_bytes > max_body) {
      cap_error = fmt::format("the reply is larger than {} bytes", max_body);
      return false;
    }
    return true;
  }

  // One header line; true when it closed the head of the final reply: not an interim (1xx) one, nor a
  // redirect that libcurl follows.
  bool on_header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // libcurl hands over the heads of interim replies and redirects through the same callback, so
    // each status line starts afresh. Without this, fields of a redirect would mix with those of
    // the final reply.
    if (line.starts_with("HTTP/")) {
      status = 0;
      reason.clear();
      fields.clear();
      location = false;
      const auto space = line.find(' ');
      if (space == std::string_view::npos) return false;
      std::string_view rest = line.substr(space + 1);
      // "HTTP/1.1 404 Not Found" gives 404 and "Not Found". HTTP/2 sends no reason, so "HTTP/2
      // 200" takes "OK" from the table. A code that is not a number leaves the status at 0, which
      // the check for 200 below treats as not final.
      const auto code_end = std::min<std::size_t>(rest.size(), 3);
      std::from_chars(rest.data(), rest.data() + code_end, status);
      rest.remove_prefix(code_end);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      reason = rest.empty() ? std::string(standard_reason(status)) : std::string(rest);
      return false;
    }
    if (head_done) return false;  // trailer fields after a chunked body
    if (line.empty()) {
      if (status < 200) return false;
      // A 302 with a Location is passed over only while redirects are followed; libcurl then goes
      // on to the next reply. With redirects off, or without a Location, the 302 is itself the
      // final reply.
      if (follows_redirects && status >= 300 && status <= 399 && location) return false;
      head_done = true;
      return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (equals_ignoring_ascii_case(name, "location")) location = true;
    fields.emplace_back(std::string(name), std::string(trim_blanks(line.substr(colon + 1))));
    return false;
  }

  // The final reply's head so far, without its body.
  Response head() const {
    Response made;
    made.status = status;
    made.reason = reason;
    made.headers = fields;
    return made;
  }

  static int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A value other than 0 makes libcurl abort the transfer. The stop is therefore noticed at the
    // next progress call, not at the moment it is requested.
    return static_cast<const Transfer*>(context)->stop.stop_requested() ? 1 : 0;
  }
};

// The options every request shares.
void prepare(CURL* curl, const Request& request, Transfer& transfer) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (request.max_redirects > 0) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
    transfer.follows_redirects = true;
  }
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // several threads send requests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy's own answer to CONNECT is not the reply.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.errors.data());
  if (!request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    // Clears the default certificate directory, so that it does not add authorities beside those
    // in the given file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // An empty proxy string, unlike an unset option, also overrides proxies named in the process
  // environment, so requests to this machine go direct.
  if (is_loopback_host(url_host(request.url))) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Zero or less leaves libcurl's own limits in place: 300 seconds to connect, and none for the
  // transfer as a whole.
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, clamp_millis(request.connect_timeout));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, clamp_millis(request.total_timeout));
  }
  if (request.stop.stop_possible()) {
    transfer.stop = request.stop;
    // Progress calls are off by default; without this line the stop callback would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    // on_progress casts this pointer back to Transfer, so it must be the address of that base. The
    // header and body callbacks get, and cast back to, the derived type.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes only the method's word. Without NOBODY, libcurl would wait for a body
  // that a reply to HEAD does not have.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  // No "Expect: 100-continue" pause before larger bodies.
  list = curl_slist_append(list, "Expect:");
  for (const auto& header : request.headers) list = curl_slist_append(list, header.c_str());
  if (request.body) {
    list = curl_slist_append(list, ("Content-Type: " + request.content_type).c_str());
    // libcurl keeps this pointer and does not copy the body, so the request must outlive the
    // transfer. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // The list is not copied by libcurl either; the transfer owns it so that it lasts as long as the
  // callbacks' state.
  transfer.request_headers.reset(list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  transfer.max_body = request.max_body_bytes;
}

// --- Blocking request ---

struct BlockingTransfer : Transfer {
  std::string body;
  const BodyReader* reader = nullptr;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<BlockingTransfer*>(context);
    if (self.on_header_line({data, size * count}) && self.reader && self.reader->on_head &&
        !self.reader->on_head(self.head())) {
      // Refusing here ends the transfer with the head already complete, so send still answers a
      // Response, with the refusal in its read_error.
      return 0;
    }
    return size * count;
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<BlockingTransfer*>(context);
    // The body of a redirect on the way must neither reach the reader nor count towards the cap.
    if (!self.head_done) return size * count;  // not the final reply's
    if (!self.take(size * count)) return 0;
    if (!self.reader) {
      self.body.append(data, size * count);
    } else if (self.reader->on_body && !self.reader->on_body({data, size * count})) {
      return 0;
    }
    return size * count;
  }
};

}  // namespace

// 404 with "Not Found" gives "404 Not Found"; an empty reason gives just "404", with no trailing
// space.
std::string status_text(int status, std::string_view reason) {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::string Response::status_text() const {
  return http::status_text(status, reason);
}

std::string_view standard_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

std::optional<std::string> Response::header(std::string_view name) const {
  // Searches from the back, so of repeated fields the last one received wins.
  for (auto field = headers.rbegin(); field != headers.rend(); ++field) {
    if (equals_ignoring_ascii_case(field->first, name)) return field->second;
  }
  return std::nullopt;
}

struct Client::Handle {
  EasyHandle easy;
};

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here, after Handle is complete, because destroying the unique_ptr needs the full type.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Client> Client::create() {
  init_curl_once();
  auto handle = std::make_unique<Handle>();
  handle->easy.reset(curl_easy_init());
  if (!handle->easy) return fail(uncoded, std::string(kNoClient));
  return Client(std::move(handle));
}

// Every call resets and reuses the one easy handle, so calls on the same Client must not overlap.
Result<Response> Client::send(const Request& request, const BodyReader* reader) {
  CURL* curl = handle_->easy.get();
  // Only the connections and caches stay from the request before.
  curl_easy_reset(curl);
  BlockingTransfer transfer;
  transfer.reader = reader;
  prepare(curl, request, transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &BlockingTransfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &BlockingTransfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(curl);
  // Only a failure before the final head is an error of the call. A timeout halfway through the
  // body still answers the status, the fields and the bytes received so far, with read_error set.
  if (code != CURLE_OK && !transfer.head_done) return fail(uncoded, transfer.error_text(code));
  Response response = transfer.head();
  response.body = std::move(transfer.body);
  if (code != CURLE_OK) {
    response.read_error = transfer.error_text(code);
    response.over_cap = transfer.cap_error.has_value();
  }
  return response;
}

// The Client lives for this call alone, so no connection is kept for a later request.
Result<Response> send(const Request& request) {
  auto client = TRY(Client::create());
  return client.send(request);
}

// --- Streamed request ---

namespace {
LineStream::Item item(LineStream::Kind kind, std::string text = {}, int status = 0, std::string reason = {}) {
  LineStream::Item made;
  made.kind = kind;
  made.text = std::move(text);
  made.status = status;
  made.reason = std::move(reason);
  return made;
}
}  // namespace

struct LineStream::State : Transfer {
  struct MultiCleanup {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
  };

  std::unique_ptr<CURLM, MultiCleanup> multi;
  EasyHandle easy;
  bool added = false;
  Request request;  // libcurl reads the URL and body from here while the transfer runs
  std::size_t max_line = 0;
  // The start of a line whose end has not arrived yet; the newline search covers only new bytes.
  std::string partial;
  std::deque<Item> ready;
  std::optional<Item> last;  // `end` or `error`, repeated once reached

  ~State() {
    // An easy handle has to leave its multi handle before it is cleaned up. `added` stays false
    // when next was never called.
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();  // before the multi handle that owns its connection
  }

  // False (and the transfer ends) when the line is over the cap.
  bool push_line(std::string line) {
    // The "\r" goes before the length is checked, so the cap counts the line's text alone.
    if (line.ends_with('\r')) line.pop_back();
    if (max_line != 0 && line.size() > max_line) return line_too_long();
    ready.push_back(item(Kind::line, std::move(line)));
    return true;
  }

  bool line_too_long() {
    cap_error = fmt::format("a reply line is longer than {} bytes", max_line);
    partial = {};
    return false;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<State*>(context);
    if (self.on_header_line({data, size * count})) {
      self.ready.push_back(item(Kind::head, {}, self.status, self.reason));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<State*>(context);
    if (!self.take(size * count)) return 0;
    std::string_view rest(data, size * count);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) {
        // One byte more than the cap may be the "\r" of a "\r\n" still to come.
        if (self.max_line != 0 && self.partial.size() + rest.size() > self.max_line + 1) {
          // With a cap of 10, eleven bytes without a newline are still kept, while twelve end the
          // transfer instead of buffering further.
          return self.line_too_long(), 0;
        }
        self.partial.append(rest);
        break;
      }
      std::string line;
      // Pieces "ab" and then "c\nd" give the line "abc" and leave "d" as the new partial; the
      // exchange empties it for the next line.
      if (self.partial.empty()) {
        line.assign(rest.substr(0, end));
      } else {
        self.partial.append(rest.substr(0, end));
        line = std::exchange(self.partial, {});
      }
      rest.remove_prefix(end + 1);
      if (!self.push_line(std::move(line))) return 0;
    }
    return size * count;
  }

  void finish(CURLcode code) {
    if (code == CURLE_OK) {
      // A transfer that succeeded without a closed head still yields a head item, built from the
      // code libcurl recorded.
      if (!head_done) {
        head_done = true;
        long response_code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response_code);
        ready.push_back(item(Kind::head, {}, static_cast<int>(response_code),
                             std::string(standard_reason(static_cast<int>(response_code)))));
      }
      // A last line without a newline counts as a line. If it is over the cap, the stream ends in
      // an error although `code` is CURLE_OK, since error_text prefers the cap's message.
      if (!partial.empty() && !push_line(std::exchange(partial, {}))) return fail_with(code);
      ready.push_back(item(Kind::end));
    } else {
      fail_with(code);
    }
  }

  void fail_with(CURLcode code) {
    Item failed = item(Kind::error, error_text(code));
    failed.over_cap = cap_error.has_value();
    // Queued behind the lines already complete, so the caller receives those before the error; an
    // unfinished line is dropped.
    ready.push_back(std::move(failed));
  }
};

LineStream::LineStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
LineStream::~LineStream() = default;

Result<std::unique_ptr<LineStream>> LineStream::open(const Request& request) {
  init_curl_once();
  auto state = std::make_unique<State>();
  state->multi.reset(curl_multi_init());
  state->easy.reset(curl_easy_init());
  if (!state->multi || !state->easy) return fail(uncoded, std::string(kNoClient));
  // The copy comes before prepare, so the options point into the state on the heap and the caller
  // may drop its own request. Nothing is sent until the first call of next.
  state->request = request;
  state->max_line = request.max_line_bytes;
  prepare(state->easy.get(), state->request, *state);
  curl_easy_setopt(state->easy.get(), CURLOPT_HEADERFUNCTION, &State::on_header);
  curl_easy_setopt(state->easy.get(), CURLOPT_HEADERDATA, state.get());
  curl_easy_setopt(state->easy.get(), CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(state->easy.get(), CURLOPT_WRITEDATA, state.get());
  return std::unique_ptr<LineStream>(new LineStream(std::move(state)));
}

LineStream::Item LineStream::next(std::chrono::milliseconds wait) {
  State& state = *state_;
  const auto until = std::chrono::steady_clock::now() + wait;
  if (!state.added) {
    if (curl_multi_add_handle(state.multi.get(), state.easy.get()) != CURLM_OK) {
      state.last = item(Kind::error, "could not start the HTTP request");
      return *state.last;
    }
    state.added = true;
  }
  while (true) {
    if (!state.ready.empty()) {
      Item taken = std::move(state.ready.front());
      state.ready.pop_front();
      // Remembered so that each later call answers the same end or error again instead of waiting.
      if (taken.kind == Kind::end || taken.kind == Kind::error) state.last = taken;
      return taken;
    }
    if (state.last) return *state.last;
    int running = 0;
    // Runs the callbacks on this thread, and they fill `ready`. The transfer moves only inside
    // next, so a caller that stops calling also stops reading.
    curl_multi_perform(state.multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(state.multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) state.finish(message->data.result);
    }
    // Looks at the queue before the clock, so even a wait of 0 returns an item that this round
    // produced.
    if (!state.ready.empty()) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Time is up but the transfer is not: a default Item is returned and the next call carries on.
    // Less than a whole millisecond left counts as none.
    if (left.count() <= 0) return {};
    // Sleeps for at most a second at a time, so that libcurl gets to run the progress callback and
    // a requested stop is seen even on a silent connection.
    curl_multi_poll(state.multi.get(), nullptr, 0,
                    static_cast<int>(std::min<std::int64_t>(left.count(), 1000)), nullptr);
  }
}

}  // namespace corvalune::base::http
