#include "integrations/oauth_loopback.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <nlohmann/json.hpp>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/accept_shortage.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/text.h"
#include "integrations/oauth.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::oauth {

Result<std::string> random_token(std::size_t bytes) {
  std::string raw;
  raw.reserve(bytes);
  while (raw.size() < bytes) {
    // Entropy is drawn in pieces of at most 256 bytes.
    auto piece = base::random_bytes(std::min<std::size_t>(256, bytes - raw.size()));
    if (!piece) return fail(uncoded, fmt::format("generate OAuth verifier: {}", piece.error().text()));
    raw += *piece;
  }
  return base::base64url_encode(raw);
}

std::string pkce_challenge(std::string_view verifier) {
  base::Sha256 digest;
  digest.update(verifier);
  const auto bytes = digest.finish();
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Pkce> make_pkce() {
  std::string verifier = TRY(random_token(48));
  std::string challenge = pkce_challenge(verifier);
  return Pkce{.verifier = std::move(verifier), .challenge = std::move(challenge)};
}

void emit_browser_link(const BrowserHost& host, std::string_view brand, std::string_view url, bool offered) {
  if (!host.emit_to_main) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["brand"] = std::string(brand);
  payload["url"] = std::string(url);
  payload["offered"] = offered;
  host.emit_to_main(base::json::to_compact_string(payload));
}

PendingAuthorization::PendingAuthorization(const BrowserHost& host, std::string brand,
                                           std::optional<std::string> offered_link)
    : host_(host), brand_(std::move(brand)), offered_link_(std::move(offered_link)) {}

PendingAuthorization::~PendingAuthorization() {
  if (offered_link_) emit_browser_link(host_, brand_, *offered_link_, false);
}

std::unique_ptr<PendingAuthorization> open_authorization_page(const BrowserHost& host, std::string brand,
                                                              const std::string& url) {
  Result<void> opened = fail(uncoded, std::string("no opener"));
  if (host.open_url) opened = host.open_url(url);
  if (opened) return std::make_unique<PendingAuthorization>(host, std::move(brand), std::nullopt);
  fmt::print(stderr, "[corvalune] {} sign-in page did not open: {}\n", brand, opened.error().text());
  emit_browser_link(host, brand, url, true);
  return std::make_unique<PendingAuthorization>(host, std::move(brand), url);
}

}  // namespace corvalune::integrations::oauth

namespace corvalune::integrations::oauth_loopback {
namespace {

constexpr std::size_t kReadBuffer = 8192;
// A request line longer than this is dropped; real callbacks are far shorter.
constexpr std::size_t kMaxRequestLine = 64 * 1024;
// Connections read side by side. Beyond them the one that has waited longest is dropped: a browser sends
// its request as soon as it connects, so only a client that holds its connection open loses it.
constexpr std::size_t kMaxConnections = 16;
// How long the answer that ends the wait may take to be written.
constexpr std::chrono::seconds kFinalAnswerWait{1};

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr std::string_view kStylesheet =
    ":root{color-scheme:light dark;--background:32 50% 99%;--card:0 0% 100%;--foreground:24 12% 14%;"
    "--muted-foreground:24 6% 40%;--border:28 18% 90%;--primary:24 87% 47%;--destructive:0 65% 50%;"
    "--radius:12px;--font-sans:-apple-system,BlinkMacSystemFont,Inter,system-ui,\"Segoe UI\",sans-serif}"
    "@media (prefers-color-scheme:dark){:root{--background:24 10% 7%;--card:24 10% 9%;--foreground:30 25% "
    "96%;"
    "--muted-foreground:28 12% 65%;--border:24 8% 18%;--primary:27 88% 56%;--destructive:0 70% 45%}}"
    "*{box-sizing:border-box}"
    "body{margin:0;display:grid;place-items:center;min-height:100vh;padding:20px;"
    "background:hsl(var(--background));color:hsl(var(--foreground));font:14px/1.5 var(--font-sans)}"
    "main{width:100%;max-width:min(420px,100%);overflow:hidden;border:1px solid hsl(var(--border));"
    "border-radius:var(--radius);background:hsl(var(--card));box-shadow:0 18px 60px hsl(var(--foreground) / "
    "0.18)}"
    "header{display:flex;gap:8px;align-items:center;padding:10px 12px;border-bottom:1px solid "
    "hsl(var(--border))}"
    ".dot{width:10px;height:10px;border-radius:50%;flex-shrink:0;background:hsl(var(--primary))}"
    ".failure .dot{background:hsl(var(--destructive))}"
    ".label{font-size:11px;line-height:1.5;color:hsl(var(--muted-foreground))}"
    ".content{padding:20px}"
    "h1{margin:0 0 8px;font-size:20px;line-height:1.25}"
    "p{margin:0;color:hsl(var(--muted-foreground))}"
    ".hint{margin-top:12px;font-size:12px}"
    "button{margin-top:16px;padding:9px 13px;border:1px solid hsl(var(--primary));border-radius:9px;"
    "background:hsl(var(--primary));color:#fff;font:inherit;font-weight:700;cursor:pointer}";

constexpr std::string_view kCloseScript =
    "const "
    "closeTab=()=>window.close();document.getElementById('close-tab').addEventListener('click',closeTab);"
    "window.addEventListener('load',closeTab);";

std::string answer_for(bool success, const ProviderNames& names) {
  const std::string body = callback_page(success, names);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: no-store, max-age=0\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
      "nosniff\r\n"
      "X-Frame-Options: DENY\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n\r\n{}",
      success ? "200 OK" : "400 Bad Request", body.size(), body);
}

// Writes what the socket takes without waiting; a peer that does not read loses the rest of its answer.
// The final answer, to the browser that brought the code, may wait for room until `until`.
void send_answer(int connection, std::string_view bytes,
                 std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN || !until)
      return;  // a failed answer changes nothing (EWOULDBLOCK is EAGAIN here)
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd room{connection, POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(left.count())) <= 0) return;
  }
}

CallbackRequest outcome(CallbackRequest::Kind kind, std::string text = {}) {
  CallbackRequest request;
  request.kind = kind;
  request.text = std::move(text);
  return request;
}

// A callback that ends the attempt, with its sentence and code.
CallbackRequest refusal_of(base::Sentence said, std::string_view code,
                           oauth::TokenRefusal refusal = oauth::TokenRefusal::other) {
  CallbackRequest request = outcome(CallbackRequest::Kind::error, said.text());
  request.failure = ::corvalune::Failure(std::move(said), std::string(code));
  request.refusal = refusal;
  return request;
}

// An end of the wait that came from this side: cancelled, closing, or out of time.
Result<std::string, WaitError> ended(base::Sentence said, std::string_view code) {
  return fail(WaitError(::corvalune::Failure(std::move(said), std::string(code))));
}

// Answers the request that `read_callback_request` read. The answer that ends the wait gets a moment to
// reach the browser.
void answer(int connection, const CallbackRequest& request, const ProviderNames& names) {
  using Kind = CallbackRequest::Kind;
  if (request.kind == Kind::side_request) send_answer(connection, kNotFound);
  if (request.kind == Kind::code || request.kind == Kind::error) {
    send_answer(connection, answer_for(request.kind == Kind::code, names),
                std::chrono::steady_clock::now() + kFinalAnswerWait);
  }
}

}  // namespace

CallbackRequest read_callback_request(std::string_view received, std::string_view expected_state,
                                      const ProviderNames& names) {
  using Kind = CallbackRequest::Kind;
  const auto end = received.find('\n');
  if (end == std::string_view::npos)
    return outcome(received.size() > kMaxRequestLine ? Kind::dropped : Kind::incomplete);
  std::string_view line = received.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > kMaxRequestLine || !base::is_valid_utf8(line)) return outcome(Kind::dropped);
  // Method, then the request target.
  const auto first_space = line.find_first_of(" \t");
  if (first_space == std::string_view::npos) return outcome(Kind::dropped);
  const auto target_start = line.find_first_not_of(" \t", first_space);
  if (target_start == std::string_view::npos) return outcome(Kind::dropped);
  std::string_view target = line.substr(target_start);
  target = target.substr(0, target.find_first_of(" \t"));
  if (!target.starts_with('/')) return outcome(Kind::dropped);
  target = target.substr(0, target.find('#'));
  // The path is not compared: the providers are told one, and the query alone makes a callback.
  const auto question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  std::optional<std::string> state, code, error, description;
  for (auto& [key, value] : form_decode(query)) {
    // When a key repeats, the last value counts.
    if (key == "state")
      state = std::move(value);
    else if (key == "code")
      code = std::move(value);
    else if (key == "error")
      error = std::move(value);
    else if (key == "error_description")
      description = std::move(value);
  }
  // None of the callback's keys: a side request of the browser, such as its favicon.
  if (!state && !code && !error) return outcome(Kind::side_request);
  if (!state || !base::equal_in_constant_time(*state, expected_state)) {
    // Another attempt's callback, or a forged one: nothing else of it is looked at, and this attempt is
    // over, so that the user starts again rather than wait for a browser that went elsewhere.
    return refusal_of(
        base::sentence("{0} authorization state did not match. Try Connect again.", names.brand),
        kSignInStateMismatch);
  }
  if (error) {
    // The provider's own words stay as it wrote them, after the sentence that says it refused.
    const auto summary = oauth::error_summary(error, description);
    return refusal_of(base::sentence("{0} authorization was not granted: {1}", names.brand,
                                     summary ? *summary : std::string("unknown OAuth error")),
                      kSignInRefused, oauth::refusal_kind(error, description));
  }
  if (code && !code->empty()) return outcome(Kind::code, std::move(*code));
  return refusal_of(base::sentence("{0} authorization code was missing.", names.brand), kSignInCodeMissing);
}

Result<Listener> listen() {
  base::UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bound.get() < 0) return fail(uncoded, fmt::format("start local OAuth callback: {}", base::errno_text(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  address.sin_port = 0;
  if (::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(bound.get(), 16) != 0) {
    return fail(uncoded, fmt::format("start local OAuth callback: {}", base::errno_text(errno)));
  }
  const int flags = ::fcntl(bound.get(), F_GETFL);
  if (flags < 0 || ::fcntl(bound.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(uncoded, fmt::format("configure local OAuth callback: {}", base::errno_text(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(uncoded, fmt::format("read local OAuth callback address: {}", base::errno_text(errno)));
  }
  Listener listener;
  listener.socket = std::move(bound);
  listener.port = ntohs(address.sin_port);
  listener.redirect_uri = fmt::format("http://127.0.0.1:{}{}", listener.port, kCallbackPath);
  return listener;
}

Result<std::string, WaitError> wait_for_callback(const Listener& listener, std::string_view expected_state,
                                                 const ProviderNames& names, const std::atomic<bool>& closing,
                                                 const std::function<bool()>& cancelled,
                                                 const WaitLimits& limits) {
  using Steady = std::chrono::steady_clock;
  // One client's connection: what it sent so far and when its whole request line must be in.
  struct Client {
    base::UniqueFd socket;
    std::string received;
    Steady::time_point deadline;
  };
  std::deque<Client> clients;  // oldest first
  const auto deadline = base::clock().monotonic_now() + limits.deadline;
  // A shortage of descriptors or memory leaves the browser's connection queued and the listening socket
  // readable: new connections wait one poll interval, rather than the wait spinning on them or ending.
  Steady::time_point resting_until{};
  std::vector<pollfd> ready;
  for (;;) {
    // 1. The ends that come from outside, looked at every turn (at least every `poll`).
    if (closing.load(std::memory_order_acquire))
      return ended(
          base::sentence("{0} authorization was cancelled because Corvalune is closing.", names.brand),
          kSignInClosing);
    if (cancelled && cancelled())
      return ended(base::sentence("{0} authorization was cancelled.", names.brand), kSignInCancelled);
    if (base::clock().monotonic_now() >= deadline)
      return ended(base::sentence("{0} authorization timed out. Try Connect again.", names.brand),
                   kSignInTimedOut);
    // 2. Wait for a new connection, a client's bytes, or the next look at the ends above.
    const auto now = Steady::now();
    const bool resting = now < resting_until;
    ready.assign(1, pollfd{resting ? -1 : listener.socket.get(), POLLIN, 0});
    for (const Client& client : clients) ready.push_back({client.socket.get(), POLLIN, 0});
    auto wait = limits.poll;
    if (resting) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(resting_until - now));
    for (const Client& client : clients)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now));
    if (::poll(ready.data(), ready.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) < 0 &&
        errno != EINTR) {
      return fail(WaitError(uncoded, fmt::format("receive {} authorization: {}", names.brand, base::errno_text(errno))));
    }
    // 3. Read what each client sent; answer every complete request line, dropping the client.
    for (std::size_t i = clients.size(); i-- > 0;) {
      Client& client = clients[i];
      if (ready[i + 1].revents == 0) continue;
      char buffer[kReadBuffer];
      const ssize_t n = ::recv(client.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) client.received.append(buffer, static_cast<std::size_t>(n));
      CallbackRequest request = read_callback_request(client.received, expected_state, names);
      if (request.kind == CallbackRequest::Kind::incomplete && n > 0) continue;
      answer(client.socket.get(), request, names);
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      if (request.kind == CallbackRequest::Kind::code) return std::move(request.text);
      if (request.kind == CallbackRequest::Kind::error)
        return fail(WaitError(request.refusal, std::move(request.failure), WaitEnding{.by_callback = true}));
    }
    // 4. Drop the clients whose time is up, unanswered, however little they still had to send.
    const auto after = Steady::now();
    std::erase_if(clients, [&](const Client& client) { return client.deadline <= after; });
    // 5. Take the new connections, a bounded number a turn so that the ends above are looked at soon.
    for (std::size_t taken = 0; after >= resting_until && taken < kMaxConnections; ++taken) {
      base::UniqueFd accepted(
          ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (accepted.get() < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) break;  // EWOULDBLOCK is EAGAIN here
        if (base::accept_short_of_resources(errno)) {
          resting_until = Steady::now() + limits.poll;
          break;
        }
        return fail(WaitError(uncoded, fmt::format("receive {} authorization: {}", names.brand, base::errno_text(errno))));
      }
      if (clients.size() >= kMaxConnections) clients.pop_front();
      clients.push_back({std::move(accepted), {}, after + limits.receive_timeout});
    }
  }
}

std::string callback_page(bool success, const ProviderNames& names) {
  const std::string title = success ? "Corvalune authorization received" : "Corvalune could not connect";
  const std::string heading = success ? "Authorization received" : "Authorization was not completed";
  const std::string message =
      success
          ? fmt::format("{} authorization was received. Corvalune is finishing the connection.", names.brand)
          : fmt::format("{} did not return a usable authorization response.", names.brand);
  const std::string hint =
      success ? std::string("Returning to Corvalune\u2026")
              : fmt::format("Return to Corvalune and try Connect {} again.", names.display_name);
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>{}</title>\n"
      "<style>{}</style>\n</head>\n<body>\n<main class=\"{}\">\n"
      "  <header><span class=\"dot\" aria-hidden=\"true\"></span><span class=\"label\">PELMAR "
      "CORVALUNE</span></header>\n"
      "  <section class=\"content\">\n    <h1>{}</h1>\n    <p>{}</p>\n    <p class=\"hint\">{}</p>\n"
      "    <button id=\"close-tab\" type=\"button\">Close this tab</button>\n  </section>\n</main>\n"
      "<script>{}</script>\n</body>\n</html>",
      base::escape_html(title), kStylesheet, success ? "success" : "failure", base::escape_html(heading),
      base::escape_html(message), base::escape_html(hint), kCloseScript);
}

}  // namespace corvalune::integrations::oauth_loopback
