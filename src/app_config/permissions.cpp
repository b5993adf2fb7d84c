/*
 * Turns a fixed list of command names into two lookup tables and answers from them whether a
 * window may call a command. build_permission_set() makes allow and deny permissions out of the
 * names, capabilities() says which of them each window holds, and build_grants() joins the two
 * into a map from command key to grants. is_allowed() consults only that map. Both tables are
 * built on first use and then shared, and asking for the grants builds the permission set first,
 * so callers need no set-up call.
 */
#include "app_config/permissions.h"

#include <algorithm>
#include <array>

namespace corvalune::app_config {
namespace {

// Kept in byte order, which the allowed list of main-commands inherits. The size is written out:
// one name too many fails to compile, while one too few compiles and leaves an empty name at the
// end, so change the number together with the list.
constexpr std::array<std::string_view, 232> kCommands = {
    "accent_color",
    "accept_calendar_reminder",
    "accept_detected_meeting",
    "active_recording_title",
    "add_mcp_client",
    "agenda_draft",
    "agenda_state",
    "answer_recording_stop_reminder",
    "attach_chat_document",
    "attach_meeting_document",
    "build_info",
    "calendar_state",
    "cancel_audio_import",
    "cancel_dictation",
    "cancel_discover",
    "cancel_import_source_connect",
    "cancel_integration_authorization",
    "cancel_integration_review",
    "cancel_meeting_draft",
    "cancel_phone_pairing",
    "cancel_speaker_enrollment",
    "capture_problem_details",
    "chat_documents",
    "choose_agenda",
    "clear_mcp_audit_log",
    "clear_workflow_history",
    "configure_mcp_client",
    "connect_calendar",
    "connect_google_actions",
    "connect_import_source",
    "connect_jira",
    "connect_slack",
    "connect_teams",
    "connect_telegram",
    "connected_import_state",
    "continue_discover",
    "create_support_ticket",
    "crm_search",
    "delete_agenda",
    "delete_discover_thread",
    "delete_session",
    "delete_speaker_profile",
    "delete_summary_template",
    "detect_meeting_followups",
    "detected_meeting_reminder_ready",
    "dictation_state",
    "discard_phone_recordings",
    "disconnect_calendar",
    "disconnect_import_source",
    "discover_feedback_preview",
    "discover_run",
    "discover_state",
    "discover_thread",
    "discover_threads",
    "dismiss_audio_import",
    "dismiss_calendar_reminder",
    "dismiss_detected_meeting",
    "dismiss_follow_up_reminder",
    "dismiss_meeting_draft",
    "dismiss_update",
    "dismiss_workflow_suggestion",
    "draft_meeting_context",
    "edit_session_utterance",
    "editable_agenda",
    "execute_integration_action",
    "export_claude_desktop_extension",
    "export_history",
    "finish_composer_dictation",
    "follow_up_reminder_ready",
    "forget_integration",
    "google_chat_spaces",
    "google_meet_integration_settings",
    "import_audio_file",
    "import_history",
    "integration_state",
    "jira_destinations",
    "jira_issue_types",
    "join_calendar_meeting",
    "latest_meeting_chat",
    "llm_provider_state",
    "mcp_audit_log",
    "mcp_state",
    "meeting_briefing",
    "meeting_chat_report_preview",
    "meeting_chat_turns",
    "meeting_context",
    "meeting_context_drafts",
    "meeting_people",
    "meeting_presence_settings",
    "meeting_reminder_ready",
    "model_download_source",
    "model_storage",
    "name_speaker",
    "native_meeting_presence_settings",
    "open_action_reference",
    "open_agenda",
    "open_at_login",
    "open_browser_extension",
    "open_calendar_privacy_settings",
    "open_detected_meeting_app",
    "open_dictation_accessibility_settings",
    "open_download_page",
    "open_follow_ups",
    "open_legal_page",
    "open_native_meeting_accessibility_settings",
    "open_notification_settings",
    "open_ollama",
    "open_ollama_download",
    "open_support_ticket",
    "open_telegram_link",
    "open_workflow_draft",
    "phone_link_state",
    "prepare_discover_model",
    "prepare_llm_provider",
    "prepare_meeting_reply",
    "preview_integration_action",
    "preview_meeting_reminder",
    "quit_app",
    "recent_sessions",
    "recording_privacy",
    "recording_stop_reminder_ready",
    "refresh_audio_devices",
    "regenerate_mcp_client_secret",
    "regenerate_saved_summary",
    "release_discover_model",
    "remove_chat_document",
    "remove_language_model",
    "remove_meeting_document",
    "remove_phone",
    "remove_transcription_model",
    "remove_watermark_camera",
    "rename_active_recording",
    "rename_session",
    "rename_session_speaker",
    "replace_session_text",
    "request_calendar_notification_permission",
    "request_dictation_accessibility",
    "request_native_meeting_accessibility",
    "resolve_meeting_rename",
    "retry_phone_recordings",
    "retry_transcription_engine",
    "retry_workflow_detection",
    "review_meeting_draft",
    "revoke_mcp_client",
    "save_agenda",
    "save_integration",
    "save_meeting_summary",
    "save_summary_template",
    "save_workflow_settings",
    "saved_session_summary",
    "search_model_state",
    "search_transcript",
    "session_label_counts",
    "session_labels",
    "session_months",
    "session_transcript",
    "set_accent_color",
    "set_audio_devices",
    "set_default_summary_template",
    "set_dictation_enabled",
    "set_dictation_hotkey",
    "set_google_meet_auto_start_enabled",
    "set_google_meet_detection_enabled",
    "set_google_meet_integration_enabled",
    "set_live_assistance",
    "set_llm_model",
    "set_llm_provider",
    "set_mcp_enabled",
    "set_meeting_followup_detection",
    "set_model_download_source",
    "set_native_meeting_detection_enabled",
    "set_native_meeting_platform_enabled",
    "set_open_at_login",
    "set_phone_link_enabled",
    "set_save_troubleshooting_audio",
    "set_saved_summary_template",
    "set_session_labels",
    "set_summary_template_automatic",
    "set_transcription_language_guide",
    "set_transcription_pipeline",
    "set_transcription_vocabulary",
    "set_translation_language",
    "set_ui_language",
    "set_ui_theme",
    "set_watermark_enabled",
    "set_window_mode",
    "setup_watermark",
    "slack_destinations",
    "start_composer_dictation",
    "start_dictation",
    "start_discover",
    "start_listen",
    "start_phone_pairing",
    "start_speaker_enrollment",
    "stop_dictation",
    "stop_listen",
    "storage_state",
    "submit_discover_feedback",
    "summary_state",
    "summary_templates",
    "sync_import_source",
    "teams_destinations",
    "telegram_add_chat",
    "telegram_find_chats",
    "toggle_listen",
    "transcription_language_guide",
    "transcription_vocabulary",
    "translation_state",
    "ui_language",
    "ui_state",
    "ui_theme",
    "undo_meeting_summary",
    "update_mcp_client",
    "update_state",
    "watermark_state",
    "whatsapp_destinations",
    "workflow_action_draft",
    "workflow_approve",
    "workflow_automation_save",
    "workflow_automations",
    "workflow_cancel",
    "workflow_definitions",
    "workflow_delete",
    "workflow_inbox",
    "workflow_inbox_dismiss",
    "workflow_remove_run",
    "workflow_retry",
    "workflow_run",
    "workflow_runs",
    "workflow_save",
    "workflow_start",
    "workflow_state",
};

// capabilities() repeats these labels as literals, so a new window needs an entry in both places.
// A label listed only here would hold no grants and have its calls refused.
constexpr std::array<std::string_view, 6> kWindows = {"main",
                                                      "meeting-reminder",
                                                      "detected-meeting-reminder",
                                                      "recording-stop-reminder",
                                                      "follow-up-reminder",
                                                      "dictation"};

// Granted to their panel alone, never to "main".
constexpr std::array<std::string_view, 10> kPanelCommands = {
    "meeting_reminder_ready",         "detected_meeting_reminder_ready",
    "accept_detected_meeting",        "dismiss_detected_meeting",
    "open_detected_meeting_app",      "recording_stop_reminder_ready",
    "answer_recording_stop_reminder", "follow_up_reminder_ready",
    "dismiss_follow_up_reminder",     "open_follow_ups"};

// What each window is granted: application permissions, then the shell's command keys.
struct Capability {
  // Copied into the grants as it stands and later compared for equality, so it must be the exact
  // window label.
  std::string_view window;
  // Identifiers such as "allow-open-follow-ups", not command names; each must exist in the
  // permission set.
  std::vector<std::string> permissions;
  // Complete keys that become grants directly, without a permission in between.
  std::vector<std::string_view> shell_keys;
};

// A command may be reachable from two windows: accept_calendar_reminder and
// dismiss_calendar_reminder are granted to the meeting reminder here and, being absent from
// kPanelCommands, also belong to main-commands. The dictation window gets no application command,
// just the two event keys.
std::vector<Capability> capabilities() {
  // Takes the command name with underscores. A misspelt name still compiles and shows up only when
  // build_grants() looks the identifier up.
  const auto allow = [](std::string_view command) { return "allow-" + kebab_case(command); };
  return {
      {"main", {std::string(kMainCommandsPermission)}, {kEventListenKey, kEventUnlistenKey}},
      {"meeting-reminder",
       {allow("meeting_reminder_ready"), allow("accept_calendar_reminder"),
        allow("dismiss_calendar_reminder")},
       {kEventListenKey, kEventUnlistenKey}},
      {"detected-meeting-reminder",
       {allow("detected_meeting_reminder_ready"), allow("accept_detected_meeting"),
        allow("dismiss_detected_meeting"), allow("open_detected_meeting_app")},
       {kEventListenKey, kEventUnlistenKey}},
      {"recording-stop-reminder",
       {allow("recording_stop_reminder_ready"), allow("answer_recording_stop_reminder")},
       {kEventListenKey, kEventUnlistenKey, kStartDraggingKey}},
      {"follow-up-reminder",
       {allow("follow_up_reminder_ready"), allow("dismiss_follow_up_reminder"), allow("open_follow_ups")},
       {kEventListenKey, kEventUnlistenKey}},
      {"dictation", {}, {kEventListenKey, kEventUnlistenKey}},
  };
}

// Identifiers are in kebab case, but the allowed and denied lists keep the command's own spelling,
// because that spelling becomes the key of the grants: rename_session yields
// "allow-rename-session", which allows "rename_session". emplace keeps the first entry if an
// identifier comes up twice.
PermissionSet build_permission_set() {
  PermissionSet set;
  Permission main{std::string(kMainCommandsPermission), {}, {}};
  for (const auto command : kCommands) {
    const std::string name(command);
    const std::string kebab = kebab_case(command);
    set.emplace("allow-" + kebab, Permission{"allow-" + kebab, {name}, {}});
    set.emplace("deny-" + kebab, Permission{"deny-" + kebab, {}, {name}});
    // Main is the default: a command left out of kPanelCommands becomes callable from the main
    // window. One meant for a panel alone must be listed there and also be granted to its panel in
    // capabilities().
    if (std::find(kPanelCommands.begin(), kPanelCommands.end(), command) == kPanelCommands.end()) {
      main.allowed.push_back(name);
    }
  }
  // Reading main.identifier beside std::move(main) works because the move is only a cast; the map
  // entry copies its key before its value takes the strings out of main.
  set.emplace(main.identifier, std::move(main));
  return set;
}

// The empty web view list is what is_allowed() requires, and the local origin means that no grant
// built here admits a remote page.
Grant grant_for(std::string_view window) {
  return Grant{Origin::local, {std::string(window)}, {}};
}

// Resolves permissions into grants per command key. An identifier missing from the set makes at()
// throw std::out_of_range, which leaves through the first call of resolved_grants().
ResolvedGrants build_grants(const PermissionSet& permissions) {
  ResolvedGrants grants;
  for (const auto& capability : capabilities()) {
    for (const auto& identifier : capability.permissions) {
      // Every identifier above names a permission of the set; a deny would take the command away, but
      // no window is denied anything.
      const Permission& permission = permissions.at(identifier);
      // operator[] creates the list at a command's first grant and later windows append to it.
      // accept_calendar_reminder thus ends with two grants, main first and then meeting-reminder,
      // following the order of capabilities().
      for (const auto& command : permission.allowed) grants[command].push_back(grant_for(capability.window));
    }
    // Shell keys have no entry in the permission set, so they are added as they are. The listen
    // key collects six grants, one per window, and the dragging key a single one.
    for (const auto key : capability.shell_keys)
      grants[std::string(key)].push_back(grant_for(capability.window));
  }
  return grants;
}

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const std::string_view> application_commands() {
  return kCommands;
}

std::span<const std::string_view> window_labels() {
  return kWindows;
}

// "open_follow_ups" becomes "open-follow-ups"; text without underscores, including empty text,
// comes back unchanged.
std::string kebab_case(std::string_view command) {
  std::string text(command);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// The local static is initialised once even when several threads make the first call together, and
// the returned reference stays valid until the program's static objects are destroyed.
const PermissionSet& permission_set() {
  static const PermissionSet set = build_permission_set();
  return set;
}

// Calling permission_set() inside the initialiser guarantees that the set is complete before the
// grants are resolved. If building throws, the static stays uninitialised and the next call tries
// again.
const ResolvedGrants& resolved_grants() {
  static const ResolvedGrants grants = build_grants(permission_set());
  return grants;
}

// Refuses unless one single grant matches origin and window together. For example, open_follow_ups
// has one grant, for follow-up-reminder, so the same key asked for "main" gives false, as does any
// key asked with the remote origin.
bool is_allowed(std::string_view key, std::string_view window_label, Origin origin) {
  const auto& grants = resolved_grants();
  // The key is the command name with underscores or a full shell key; an "allow-" identifier finds
  // nothing. The map's transparent comparison lets a string_view be searched without building a
  // string.
  const auto found = grants.find(key);
  if (found == grants.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const Grant& grant) {
    return grant.context == origin && grant.webviews.empty() &&
           std::find(grant.windows.begin(), grant.windows.end(), window_label) != grant.windows.end();
  });
}

// Only formats the message and checks nothing itself; the key goes in unchanged, as in "Command
// quit_app not allowed by ACL".
std::string refusal_text(std::string_view key) {
  std::string text = "Command ";
  text += key;
  text += " not allowed by ACL";
  return text;
}

}  // namespace corvalune::app_config
