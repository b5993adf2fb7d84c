// HTTP requests to the web shell. Every request must name this listener in its Host header (against
// DNS rebinding) and carry the launch token; anything else gets a bare 403. Pages and their bridge
// take the token from the sign-in cookie (or the query); the entry address and the /shell/ endpoints
// take it only from the query or an Authorization header, so a page, which never sees the token, can
// neither learn other windows' ids nor answer the shell's models in a person's place.

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "shell/web_access.h"
#include "shell/web_page.h"
#include "shell/web_shell_impl.h"

namespace corvalune::shell::web {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpResponse bare(int status, Headers headers = {}) {
  headers.emplace_back("Cache-Control", "no-store");
  return HttpResponse{status, std::move(headers), {}};
}

HttpResponse forbidden() {
  return bare(403);
}

HttpResponse json_response(int status, const nlohmann::ordered_json& body) {
  return HttpResponse{status,
                      {{"Content-Type", "application/json"},
                       {"Cache-Control", "no-store"},
                       {"X-Content-Type-Options", "nosniff"}},
                      base::json::to_compact_string(body)};
}

HttpResponse json_error(int status, std::string_view text) {
  return json_response(status, nlohmann::ordered_json{{"error", text}});
}

// Tries the query, then the bearer header, then the cookie. A wrong token in one place does not
// end the check: a stale `token` in the query still passes if the cookie matches. Browsers share
// cookies between all ports of a host, so the cookie's name is derived from the port; otherwise
// two listeners on one machine would overwrite each other's sign-in.
bool token_matches(const HttpRequest& request, const std::string& token, std::uint16_t port,
                   bool cookie_allowed) {
  if (auto given = query_param(request.target, "token"); given && same_secret(*given, token)) return true;
  if (auto given = bearer_token(request.authorization); given && same_secret(*given, token)) return true;
  if (!cookie_allowed) return false;
  auto given = cookie_value(request.cookie, token_cookie_name(port));
  return given && same_secret(*given, token);
}

nlohmann::ordered_json tray_json(const TrayModel& tray) {
  // Started as an explicit array so that a tray without items is sent as `[]`; a
  // default-constructed JSON value would be sent as `null`.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : tray.items) {
    items.push_back({{"id", item.id},
                     {"text", item.text},
                     {"enabled", item.enabled},
                     {"separator", item.separator},
                     {"checkable", item.checkable},
                     {"checked", item.checked}});
  }
  return {{"tooltip", tray.tooltip}, {"title", tray.title}, {"items", std::move(items)}};
}

}  // namespace

// Gives the same verdict as the first checks in route(): host, then token, with the cookie
// counting only below `/w/`. Change both together, or a request could pass one and fail the other.
bool WebShell::authenticated(const HttpRequest& request) const {
  return host_allowed(request.host, port_) &&
         token_matches(request, token_, port_, path_of(request.target).starts_with("/w/"));
}

// Host and token are checked before any path or window is looked up, so a caller without the token
// gets 403 for existing and unknown ids alike and cannot probe for them. The result is either a
// finished response or an UpgradeTo naming the window whose bridge is to be connected.
Route WebShell::route(const HttpRequest& request) {
  if (!host_allowed(request.host, port_)) return forbidden();
  const std::string_view path = path_of(request.target);
  const bool page_path = path.starts_with("/w/");
  if (!token_matches(request, token_, port_, page_path)) return forbidden();

  if (path == "/") {
    // The sign-in address: pages always live on the one origin the bridge accepts.
    if (!request.host.starts_with("127.0.0.1:")) {
      return bare(303, {{"Location", address()}});
    }
    // The page path is built as an owned string while the lock is held, because the window pointer
    // must not be used after the lock is released.
    const auto main_page = state_
                               .with_locked([&](ShellState& state) -> std::optional<std::string> {
                                 const auto* main = find_window(state, config_.main_window.label);
                                 if (!main) return std::nullopt;
                                 return fmt::format("/w/{}/{}", main->id, main->options.page);
                               });
    if (!main_page) return bare(404);
    // The token moves from the address into the cookie here: the redirect target does not contain
    // it, so it leaves the address bar. HttpOnly keeps the cookie from page scripts, and
    // SameSite=Strict keeps it off requests that other sites start.
    return bare(303, {{"Location", *main_page},
                      {"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                 token_cookie_name(port_), token_)},
                      {"Referrer-Policy", "no-referrer"}});
  }

  if (page_path) {
    // /w/<window id>/<page path>
    const std::string_view rest = path.substr(3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return bare(404);
    const std::string window_id(rest.substr(0, slash));
    const std::string_view file = rest.substr(slash + 1);
    // Only the lookup runs under the lock. The asset callback is called later without it, so the
    // window may be gone by the time its page is served.
    const bool known =
        state_.with_locked_const([&](const ShellState& state) { return state.windows.contains(window_id); });
    if (!known) return bare(404);
    // The name `bridge` is reserved directly below a window id: an asset of that name is never
    // asked for.
    if (file == "bridge") {
      if (!request.websocket_upgrade) return bare(400);
      // Browsers let any site open a WebSocket to any host, without the same-origin rule that
      // guards fetches, so the origin has to be compared here. It must match exactly, port
      // included.
      if (request.origin != shell_origin(port_)) return forbidden();
      return UpgradeTo{window_id};
    }
    if (request.method != "GET") return bare(405, {{"Allow", "GET"}});
    if (!config_.serve_asset) return bare(404);
    AssetResponse asset = config_.serve_asset(fmt::format("/{}", file));
    // The body is moved out of the asset, but the content type is copied, because it is read again
    // below to recognise HTML.
    HttpResponse response{
        asset.status,
        {{"Content-Type", asset.content_type.empty() ? "application/octet-stream" : asset.content_type},
         {"Access-Control-Allow-Origin", shell_origin(port_)},
         {"Cache-Control", "no-store"},
         {"X-Content-Type-Options", "nosniff"},
         {"X-Frame-Options", "DENY"},
         {"Referrer-Policy", "no-referrer"}},
        std::move(asset.body)};
    std::string policy = std::move(asset.content_security_policy);
    if (asset.content_type.starts_with("text/html")) {
      response.body = inject_script(response.body, bridge_script(config_.page_scripts).text);
      // The hash admits an inline script only if it matches the injected text exactly, so both
      // bridge_script calls must be given the same page scripts.
      if (!policy.empty()) {
        // Pages of the asset table carry the start-up script's hash already; any other page needs it.
        policy = add_csp_source(policy, "script-src", bridge_script(config_.page_scripts).hash);
        // The bridge is a WebSocket to this listener, so a page with a policy can connect only if
        // the policy names that address.
        policy = add_csp_source(policy, "connect-src", fmt::format("ws://127.0.0.1:{}", port_));
      }
    }
    // An asset without a policy gets no such header at all; its page still receives the bridge
    // script.
    if (!policy.empty()) response.headers.emplace_back("Content-Security-Policy", std::move(policy));
    return response;
  }

  if (path.starts_with("/shell/")) return shell_endpoint(request, path);
  return bare(404);
}

// Relies on route() having checked host and token, with the cookie refused for these paths. Each
// branch tests path and method together, so a known path with the wrong method falls through to
// the final 404, not a 405.
HttpResponse WebShell::shell_endpoint(const HttpRequest& request, std::string_view path) {
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";

  if (path == "/shell/windows" && get) {
    // The JSON is built under the lock and turned into text after it is released. The addresses
    // carry no token, so the reader must already be signed in to open them.
    auto windows = state_.with_locked_const([&](const ShellState& state) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& [id, window] : state.windows) {
        list.push_back({{"label", window.options.label},
                        {"url", fmt::format("{}/w/{}/{}", shell_origin(port_), id, window.options.page)},
                        {"visible", window.visible},
                        {"focused", window.focused},
                        {"title", window.options.title}});
      }
      return list;
    });
    return json_response(200, windows);
  }

  if (path == "/shell/tray" && get) return json_response(200, tray_json(tray()));

  if (path == "/shell/tray/click" && post) {
    auto body = base::json::parse(request.body);
    // The order matters: `contains` must come before `[]`, which on a mutable JSON object inserts
    // a null for a missing key.
    if (!body || !body->is_object() || !body->contains("id") || !(*body)["id"].is_string()) {
      return json_error(400, "expected {\"id\": text}");
    }
    const std::string id = (*body)["id"].get<std::string>();
    // One copy of the tray model serves the whole check. A disabled item or a separator is refused
    // with the same 404 as an unknown id.
    const TrayModel model = tray();
    const bool clickable = std::any_of(model.items.begin(), model.items.end(), [&](const TrayItem& item) {
      return item.id == id && item.enabled && !item.separator;
    });
    if (!clickable) return json_error(404, "unknown tray item");
    if (config_.on_tray_item) {
      // The handler runs on the main thread, not here, so the id is captured by value. A 200 means
      // the click was queued, not that it has been handled; 503 means it could not be queued.
      auto posted = post_to_main([this, id] { config_.on_tray_item(id); });
      if (!posted) return json_error(503, posted.error().text());
    }
    return json_response(200, nlohmann::ordered_json::object());
  }

  if (path == "/shell/notifications" && get) {
    auto list = state_.with_locked_const([](const ShellState& state) {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& [id, notification] : state.notifications) {
        nlohmann::ordered_json actions = nlohmann::ordered_json::array();
        for (const auto& action : notification.actions) actions.push_back({{"id", action.id}, {"label", action.label}});
        out.push_back({{"id", id}, {"title", notification.title}, {"body", notification.body}, {"actions", actions}});
      }
      return out;
    });
    return json_response(200, list);
  }

  // A person's answer to a notification, as the desktop would report it: one of its actions, a press on
  // the notification itself ("default") or closing it ("closed"). The notification leaves the list.
  if (path == "/shell/notifications/answer" && post) {
    auto body = base::json::parse(request.body);
    // Only a non-negative integer counts as an id: -1, 1.5 and "3" all get a 400.
    if (!body || !body->is_object() || !body->contains("id") || !(*body)["id"].is_number_unsigned() ||
        !body->contains("answer") || !(*body)["answer"].is_string()) {
      return json_error(400, "expected {\"id\": number, \"answer\": text}");
    }
    const auto id = (*body)["id"].get<std::uint64_t>();
    const std::string answer = (*body)["answer"].get<std::string>();
    // Finding, checking and removing happen under one lock, so of two answers to the same
    // notification only one can take it and the other gets 404. An unknown answer returns before
    // the removal and leaves the notification listed.
    auto taken = state_.with_locked([&](ShellState& state) -> std::optional<Notification> {
      auto found = std::find_if(state.notifications.begin(), state.notifications.end(),
                                [&](const auto& entry) { return entry.first == id; });
      if (found == state.notifications.end()) return std::nullopt;
      const auto& actions = found->second.actions;
      const bool known = answer == kNotificationClicked || answer == kNotificationClosed ||
                         std::any_of(actions.begin(), actions.end(), [&](const auto& a) { return a.id == answer; });
      if (!known) return std::nullopt;
      // Moved out before the erase, which destroys the entry; `actions` refers into that entry and
      // must not be used from here on.
      Notification note = std::move(found->second);
      state.notifications.erase(found);
      return note;
    });
    if (!taken) return json_error(404, "no such notification or answer");
    // The callback is called through the main queue, outside the state lock. A notification
    // without one is simply removed and answered with 200.
    if (auto respond = std::move((taken)->on_answer)) {
      auto posted = post_to_main([respond = std::move(respond), answer] { respond(answer); });
      if (!posted) return json_error(503, posted.error().text());
    }
    return json_response(200, nlohmann::ordered_json::object());
  }

  if (path == "/shell/dialogs" && get) {
    auto list = state_.with_locked_const([](const ShellState& state) {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& [id, dialog] : state.dialogs) {
        // dialog_frame stays the one place that defines a dialog's JSON; its text is parsed again
        // and only the `dialog` member is listed.
        out.push_back(nlohmann::ordered_json::parse(dialog_frame(dialog))["dialog"]);
      }
      return out;
    });
    return json_response(200, list);
  }

  if (path == "/shell/dialogs/answer" && post) {
    auto body = base::json::parse(request.body);
    if (!body || !body->is_object() || !body->contains("id") || !(*body)["id"].is_number_unsigned()) {
      return json_error(400, "expected {\"id\": number, \"path\": text or null}");
    }
    // Stays at its default when `path` is null or absent, so `{"id": 4}` and `{"id": 4, "path":
    // null}` give the same answer.
    DialogAnswer chosen;
    if (auto given = body->find("path"); given != body->end() && !given->is_null()) {
      if (!given->is_string()) return json_error(400, "path must be text or null");
      const auto& text = given->get_ref<const std::string&>();
      if (!text.starts_with('/') || text.find('\0') != std::string::npos) {
        return json_error(400, "path must be absolute");
      }
      chosen = std::filesystem::path(text);
    }
    // Reached only after the path has been checked, so a malformed answer leaves the dialog
    // waiting for another one.
    if (!answer_dialog((*body)["id"].get<std::uint64_t>(), std::move(chosen))) {
      return json_error(404, "no such dialog");
    }
    return json_response(200, nlohmann::ordered_json::object());
  }

  return bare(404);
}

}  // namespace corvalune::shell::web
