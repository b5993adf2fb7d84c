#include "integrations/oauth_loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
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
    if (!piece) return fail(fmt::format("generate OAuth verifier: {}", piece.error()));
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
  Result<void> opened = fail(std::string("no opener"));
  if (host.open_url) opened = host.open_url(url);
  if (opened) return std::make_unique<PendingAuthorization>(host, std::move(brand), std::nullopt);
  fmt::print(stderr, "[corvalune] {} sign-in page did not open: {}\n", brand, opened.error());
  emit_browser_link(host, brand, url, true);
  return std::make_unique<PendingAuthorization>(host, std::move(brand), url);
}

}  // namespace corvalune::integrations::oauth

namespace corvalune::integrations::oauth_loopback {
namespace {

constexpr std::size_t kReadBuffer = 8192;
// A request line longer than this is dropped; real callbacks are far shorter.
constexpr std::size_t kMaxRequestLine = 64 * 1024;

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

void send_all(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed answer changes nothing
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The request line without its line end, or none when it cannot be read.
std::optional<std::string> read_request_line(int connection, std::chrono::milliseconds receive_timeout) {
  const int flags = ::fcntl(connection, F_GETFL);
  if (flags < 0 || ::fcntl(connection, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
  if (::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return std::nullopt;
  std::string line;
  char buffer[kReadBuffer];
  for (;;) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      if (line.ends_with('\r')) line.pop_back();
      if (!base::is_valid_utf8(line)) return std::nullopt;
      return line;
    }
    if (line.size() > kMaxRequestLine) return std::nullopt;
  }
}

enum class Served { ignored, code, error };
struct ServeResult {
  Served kind = Served::ignored;
  std::string text;  // the code or the error sentence
};

ServeResult serve(int connection, std::string_view expected_state, const ProviderNames& names,
                  const WaitLimits& limits) {
  auto line = read_request_line(connection, limits.receive_timeout);
  if (!line) return {};
  // Method, then the request target.
  const auto first_space = line->find_first_of(" \t");
  if (first_space == std::string::npos) return {};
  const auto target_start = line->find_first_not_of(" \t", first_space);
  if (target_start == std::string::npos) return {};
  std::string_view target = std::string_view(*line).substr(target_start);
  target = target.substr(0, target.find_first_of(" \t"));
  if (!target.starts_with('/')) return {};
  target = target.substr(0, target.find('#'));
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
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
  if (path != kCallbackPath || (!state && !code && !error)) {
    send_all(connection, kNotFound);
    return {};
  }
  if (!state || !base::equal_in_constant_time(*state, expected_state)) {
    // Not ours: answered, and otherwise ignored.
    send_all(connection, answer_for(false, names));
    return {};
  }
  ServeResult result;
  if (error) {
    const auto summary = oauth::error_summary(error, description);
    result = {Served::error, fmt::format("{} authorization was not granted: {}", names.brand,
                                         summary ? *summary : std::string("unknown OAuth error"))};
  } else if (code && !code->empty()) {
    result = {Served::code, *code};
  } else {
    result = {Served::error, fmt::format("{} authorization code was missing.", names.brand)};
  }
  send_all(connection, answer_for(result.kind == Served::code, names));
  return result;
}

}  // namespace

Result<Listener> listen() {
  base::UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bound.get() < 0) return fail(fmt::format("start local OAuth callback: {}", std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  address.sin_port = 0;
  if (::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(bound.get(), 16) != 0) {
    return fail(fmt::format("start local OAuth callback: {}", std::strerror(errno)));
  }
  const int flags = ::fcntl(bound.get(), F_GETFL);
  if (flags < 0 || ::fcntl(bound.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(fmt::format("configure local OAuth callback: {}", std::strerror(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(fmt::format("read local OAuth callback address: {}", std::strerror(errno)));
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
  const auto deadline = base::clock().monotonic_now() + limits.deadline;
  for (;;) {
    if (closing.load(std::memory_order_acquire)) {
      return fail(WaitError{
          fmt::format("{} authorization was cancelled because Corvalune is closing.", names.brand)});
    }
    if (cancelled && cancelled())
      return fail(WaitError{fmt::format("{} authorization was cancelled.", names.brand)});
    if (base::clock().monotonic_now() >= deadline) {
      return fail(WaitError{fmt::format("{} authorization timed out. Try Connect again.", names.brand)});
    }
    base::UniqueFd client(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {  // EWOULDBLOCK is EAGAIN here
        std::this_thread::sleep_for(limits.poll);
        continue;
      }
      return fail(WaitError{fmt::format("receive {} authorization: {}", names.brand, std::strerror(errno))});
    }
    ServeResult served = serve(client.get(), expected_state, names, limits);
    if (served.kind == Served::code) return std::move(served.text);
    if (served.kind == Served::error) return fail(WaitError{std::move(served.text), true});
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
