// The GTK backend's web side: the web context serving the application's origin corvalune://localhost/
// from the asset table, one web view per window, and the command and event bridge.
//
// Trust: the bridge belongs to the application's own pages only. The bridge script is injected into
// top-level documents of that origin, messages are heard only while the view shows that origin, the
// calling window's label comes from the window itself, and every navigation away from the origin is
// refused (a link the person clicked opens in the default browser instead).

#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/json.h"
#include "base/json_kept_member.h"
#include "base/sentence.h"
#include "command/call.h"
#include "shell/gtk_shell_internal.h"
#include "shell/refusals.h"

namespace corvalune::shell::gtk {
namespace {

// How often WebKit's processes measure their memory to decide whether to free some.
constexpr double kMemoryPollSeconds = 300.0;

// Integers above this lose precision in JavaScript; a call id beyond it cannot be answered exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view text(uri);
  if (!text.starts_with(kAppOrigin)) return false;
  const std::string_view rest = text.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Links a page may hand to the default browser (WebKit writes schemes in lower case).
bool is_external_link(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// ---- the application's origin ----

void finish_with_asset(WebKitURISchemeRequest* request, const AssetResponse& asset) {
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  const std::string content_type =
      asset.content_type.empty() ? "application/octet-stream" : asset.content_type;
  // The MIME type alone decides how WebKit treats the body; parameters (charset) go in the header.
  const std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (!asset.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", asset.content_security_policy.c_str());
  }
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Each page response carries fresh style nonces; a cached copy would not match its policy.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers

  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // Keep the path encoded: the asset handler decodes it itself.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  if (!uri || !host || std::string_view(host) != "localhost" || !shell->config().serve_asset) {
    if (uri) g_uri_unref(uri);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  finish_with_asset(request, shell->config().serve_asset(path.empty() ? "/" : path));
}

// ---- web view signals ----

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  entry->shell->handle_page_message(*entry, text ? text : "");
  g_free(text);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) {
    auto* entry = static_cast<WindowEntry*>(data);
    entry->shell->page_load_started(*entry);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded: a response the view cannot show is dropped.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Leaving the application's origin: never inside the view. A web or mail link the person clicked
  // opens in their browser; anything else (a dropped file, a script's navigation) goes nowhere.
  webkit_policy_decision_ignore(decision);
  if (uri && is_external_link(uri) && webkit_navigation_action_is_user_gesture(action) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    if (auto opened = static_cast<WindowEntry*>(data)->shell->open_url(uri); !opened) {
      fmt::print(stderr, "[corvalune] a link was not opened: {}\n", opened.error().text());
    }
  }
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Pages download nothing; files are saved by the application through its own dialogs.
  webkit_download_cancel(download);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Pages get no camera, microphone, location, notification or similar access of their own.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* entry = static_cast<WindowEntry*>(data);
  fmt::print(stderr, "[corvalune] the page of window \"{}\" stopped; reloading it\n", entry->label);
  webkit_web_view_reload(view);
}

std::shared_ptr<command::Reply> make_reply(const GtkShell& shell, const WindowEntry& entry,
                                           std::uint64_t id) {
  return std::make_shared<command::Reply>([weak = shell.lifeline(), label = entry.label,
                                           generation = entry.generation, id](command::Reply::Answer answer) {
    post_to_main_loop([weak, label, generation, id, answer = std::move(answer)] {
      if (auto self = weak.lock()) (*self)->deliver_reply(label, generation, id, answer);
    });
  });
}

// Moves the window with the pointer, as a title bar would.
void start_window_drag(WindowEntry& entry) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(entry.window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(entry.window), 1, x, y, GDK_CURRENT_TIME);
}

// WebKit looks at what lies under the pointer only when the pointer moves, so a title that changes
// under a resting pointer keeps its old tooltip (the record button offering to record while it says
// Stop). A motion event at the pointer's own place makes the view look again.
void replay_pointer(WindowEntry& entry) {
  GtkWidget* widget = GTK_WIDGET(entry.view);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || !gtk_widget_get_mapped(widget)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gdouble x = 0;
  gdouble y = 0;
  GdkModifierType state{};
  gdk_window_get_device_position_double(window, pointer, &x, &y, &state);
  if (x < 0 || y < 0 || x >= gdk_window_get_width(window) || y >= gdk_window_get_height(window)) return;
  gdouble root_x = 0;
  gdouble root_y = 0;
  gdk_device_get_position_double(pointer, nullptr, &root_x, &root_y);
  GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
  event->motion.window = GDK_WINDOW(g_object_ref(window));
  event->motion.send_event = TRUE;
  event->motion.time = GDK_CURRENT_TIME;
  event->motion.x = x;
  event->motion.y = y;
  event->motion.x_root = root_x;
  event->motion.y_root = root_y;
  event->motion.state = state;
  gdk_event_set_device(event, pointer);
  gtk_widget_event(widget, event);
  gdk_event_free(event);  // drops the window reference
}

// The pages play no sound or video, use no camera, microphone or peer connection and never speak: what
// serves those is left off, with the back-forward cache (a window never goes back).
void turn_off_unused_web_features(WebKitSettings* settings) {
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "SpeechSynthesisAPI")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

Result<void> GtkShell::create_web_context() {
  for (const auto& script : config_.page_scripts) {
    if (script.name == kBridgeScriptName) bridge_script_ = std::string(script.text);
  }
  if (bridge_script_.empty()) return fail(uncoded, "the shell's bridge script is missing");
  // WebKit reads the memory map of its web and network processes every 30 s by default to see whether to
  // free memory, each reading a wake-up of the process at rest. The pages are the application's own and
  // small, so a reading every few minutes is enough. The network process takes its settings from the data
  // managers made after this call, the context's among them.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(memory);
  context_ =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  if (!context_) return fail(uncoded, "the web view could not be set up");
  // Every page comes from the asset table in memory: a cache of what was loaded (memory or disk) and a
  // page kept for going back only hold a second copy.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), on_app_scheme_request,
                                         this, nullptr);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // A secure context (like https) that may use fetch within its own origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  return ok();
}

void GtkShell::release_web_context() {
  if (context_) g_object_unref(context_);
  context_ = nullptr;
}

WebKitWebView* GtkShell::create_web_view(WindowEntry& entry, bool transparent) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::corvalune", G_CALLBACK(on_script_message), &entry);
  webkit_user_content_manager_register_script_message_handler(content, "corvalune");
  const std::string origin_pattern = std::string(kAppOrigin) + "/*";
  const gchar* allowed[] = {origin_pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  entry.content = content;  // our reference, dropped when the window is destroyed

  // Every window shows the application's own pages, so a later window (a reminder panel) joins the web
  // process of one already open instead of starting its own, which would cost the machine about another
  // seventy megabytes while it shows. Its bridge stays its own: the content manager is per window. A
  // related view brings its context, which is ours.
  WebKitWebView* related = nullptr;
  for (const auto& [label, other] : windows_) {
    if (other->view) {
      related = other->view;
      break;
    }
  }
  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                      "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  turn_off_unused_web_features(settings);
  // Drawn in the web process without GL compositing, the page looks the same; on a software renderer
  // that saves the layers' buffers and the compositor's GL state, about a hundred megabytes.
  if (!gl_compositing_)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (transparent) {
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view, &clear);
  }

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &entry);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &entry);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &entry);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &entry);
  return view;
}

void GtkShell::load_page(WindowEntry& entry, std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  const std::string uri = fmt::format("{}/{}", kAppOrigin, page);
  webkit_web_view_load_uri(entry.view, uri.c_str());
}

void GtkShell::page_load_started(WindowEntry& entry) {
  ++entry.generation;
  entry.subscriptions.clear();
}

void GtkShell::handle_page_message(WindowEntry& entry, std::string_view text) {
  // A page of another origin can call nothing (and is not answered).
  if (!is_app_uri(webkit_web_view_get_uri(entry.view))) return;
  // A call's arguments may be large: they are checked here but not built, and reach the command as the
  // text the page wrote, which the command reads once, after any size check of its own.
  auto parsed = base::json::parse_ordered_keeping_text(text, "args");
  if (!parsed || !parsed->first.is_object()) return;
  const nlohmann::ordered_json* message = &parsed->first;
  // Not a call: the bridge tells that what lies under the resting pointer changed.
  if (message->contains(kPointerTargetChanged)) {
    replay_pointer(entry);
    return;
  }
  const auto id_field = message->find("id");
  if (id_field == message->end() || !id_field->is_number_unsigned()) return;
  const auto id = id_field->get<std::uint64_t>();
  if (id > kMaxSafeInteger) return;
  auto reply = make_reply(*this, entry, id);

  const auto cmd_field = message->find("cmd");
  if (cmd_field == message->end() || !cmd_field->is_string()) {
    reply->reject(uncoded, "A command call needs a command name.");
    return;
  }
  const std::string cmd = cmd_field->get<std::string>();
  // An object or array comes back as its text; another kind of value stands in the message as it was read.
  std::string args_json = "{}";
  if (parsed->second) {
    args_json = std::move(*parsed->second);
  } else if (const auto args_field = message->find("args"); args_field != message->end()) {
    args_json = base::json::to_compact_string(*args_field);
  }
  // The shell's own commands take a few small arguments.
  const auto own_args = [&]() -> nlohmann::ordered_json {
    auto read = base::json::parse_ordered(args_json);
    return read ? std::move(*read) : nlohmann::ordered_json();
  };

  if (!config_.is_allowed || !config_.is_allowed(cmd, entry.label)) {
    reply->reject(shell_refusal(kNotAllowedByAclCode, base::sentence(kNotAllowedByAcl, cmd)));
    return;
  }
  if (cmd == kListenCommand) {
    const nlohmann::ordered_json args = own_args();
    const auto event = args.find("event");
    const auto handler = args.find("handler");
    if (!args.is_object() || event == args.end() || !event->is_string() ||
        event->get<std::string>().empty() || handler == args.end() || !handler->is_number_unsigned()) {
      reply->reject(shell_refusal(kInvalidEventNameCode, "listen needs an event name and a handler id"));
      return;
    }
    const auto handler_id = handler->get<std::uint64_t>();
    entry.subscriptions[handler_id] = event->get<std::string>();
    reply->resolve_json(std::to_string(handler_id));
    return;
  }
  if (cmd == kUnlistenCommand) {
    const nlohmann::ordered_json args = own_args();
    const auto event_id = args.is_object() ? args.find("eventId") : args.end();
    if (event_id != args.end() && event_id->is_number_unsigned())
      entry.subscriptions.erase(event_id->get<std::uint64_t>());
    reply->resolve_json("null");
    return;
  }
  if (cmd == kStartDraggingCommand) {
    start_window_drag(entry);
    reply->resolve_json("null");
    return;
  }
  if (!config_.command_handler) {
    reply->reject(shell_refusal(kCommandNotFoundCode, base::sentence(kCommandNotFound, cmd)));
    return;
  }
  const bool taken =
      config_.command_handler(command::CommandCall{.name = cmd,
                                                   .window_label = entry.label,
                                                   .args_json = std::move(args_json),
                                                   .reply = reply});
  if (!taken && !reply->answered())
    reply->reject(shell_refusal(kCommandNotFoundCode, base::sentence(kCommandNotFound, cmd)));
}

void GtkShell::deliver_reply(std::string_view label, std::uint64_t generation, std::uint64_t id,
                             const command::Reply::Answer& answer) {
  WindowEntry* entry = find_window(label);
  if (!entry || entry->generation != generation) return;  // the window or its page is gone
  // A failure's code, the service's own words and the message's sentence follow its message (empty when
  // it has none).
  const std::string sentence = answer.error.sentence.has_values()
                                   ? base::json::to_compact_string(base::sentence_json(answer.error.sentence))
                                   : std::string();
  run_script(
      entry->view,
      fmt::format("window.__CORVALUNE_IPC__&&window.__CORVALUNE_IPC__.settle({},{},{},{},{},{});void 0;", id,
                  answer.ok ? "true" : "false", js_string_literal(answer.text),
                  js_string_literal(answer.error.code), js_string_literal(answer.error.detail),
                  js_string_literal(sentence)));
}

void GtkShell::deliver_event(std::string_view event, std::string_view payload_json,
                             std::optional<std::string_view> label) {
  std::string script;
  for (auto& [window_label, entry] : windows_) {
    if (label && *label != window_label) continue;
    const bool subscribed =
        std::ranges::any_of(entry->subscriptions, [&](const auto& s) { return s.second == event; });
    if (!subscribed) continue;
    if (script.empty()) {
      script = fmt::format("window.__CORVALUNE_IPC__&&window.__CORVALUNE_IPC__.dispatch({},{});void 0;",
                           js_string_literal(event), js_string_literal(payload_json));
    }
    run_script(entry->view, script);
  }
}

Result<void> GtkShell::emit(std::string_view event, std::string payload_json,
                            std::optional<std::string_view> label) {
  if (event.empty()) return fail(uncoded, "the event name is empty");
  if (!nlohmann::json::accept(payload_json)) return fail(uncoded, "the event payload is not JSON");
  if (on_main_thread()) {
    deliver_event(event, payload_json, label);
    return ok();
  }
  std::optional<std::string> target;
  if (label) target = std::string(*label);
  return post_to_main(
      [weak = lifeline(), event = std::string(event), payload = std::move(payload_json), target] {
        if (auto self = weak.lock()) (*self)->deliver_event(event, payload, target);
      });
}

}  // namespace corvalune::shell::gtk
