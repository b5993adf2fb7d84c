/*
 * Holds the command rows and answers two questions about them: which row has a given name, and
 * whether a given window may call it. kCommands keeps the rows in their grouped order, while
 * kRoutes, built from it by the compiler, lists the same rows' indices in search order.
 * command_index runs a binary search through kRoutes and returns a position in kCommands, which a
 * caller can use on the span from registered_commands to get the row that window_may_call takes.
 * All of the data is constant, so lookups share no changing state and need no set-up call.
 */
#include "app_config/command_table.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <numeric>

namespace corvalune::app_config {
namespace {

// These two short names fill the third column of the table. A row that stops there takes
// CommandInfo's default window set, kMainWindowBit. A fourth value replaces that default instead
// of adding to it, so "open_follow_ups", with kFollowUpReminderBit alone, cannot be called from
// "main".
constexpr Execution kSync = Execution::sync;
constexpr Execution kTask = Execution::task;
// The calendar reminder's accept and dismiss: "main" offers the same choices as the reminder panel.
constexpr std::uint8_t kMainAndMeetingReminder = kMainWindowBit | kMeetingReminderBit;

// Grouped by owning subsystem. `open_download_page` (the update reminder's "Download" button) sits
// with the other update commands of subsystem 1.
constexpr CommandInfo kCommands[] = {
    // 1: Application shell and start-up
    {"open_at_login", 1, kSync},
    {"set_open_at_login", 1, kSync},
    {"open_legal_page", 1, kTask},
    {"capture_problem_details", 1, kSync},
    {"create_support_ticket", 1, kTask},
    {"open_support_ticket", 1, kSync},
    {"support_state", 1, kSync},
    {"build_info", 1, kSync},
    {"set_window_mode", 1, kSync},
    {"ui_theme", 1, kSync},
    {"set_ui_theme", 1, kSync},
    {"accent_color", 1, kSync},
    {"set_accent_color", 1, kSync},
    {"ui_language", 1, kSync},
    {"set_ui_language", 1, kSync},
    {"update_state", 1, kSync},
    {"dismiss_update", 1, kSync},
    {"open_download_page", 1, kSync},
    {"quit_app", 1, kSync},
    // 2: Local store and history
    {"storage_state", 2, kSync},
    {"search_transcript", 2, kTask},
    {"recent_sessions", 2, kTask},
    {"meeting_people", 2, kSync},
    {"rename_session", 2, kSync},
    {"session_labels", 2, kSync},
    {"set_session_labels", 2, kSync},
    {"session_label_counts", 2, kSync},
    {"session_months", 2, kSync},
    {"rename_session_speaker", 2, kSync},
    {"edit_session_utterance", 2, kSync},
    {"replace_session_text", 2, kSync},
    {"delete_session", 2, kSync},
    {"session_transcript", 2, kSync},
    {"saved_session_summary", 2, kSync},
    {"export_history", 2, kTask},
    {"import_history", 2, kTask},
    // 3: Capture service bridge
    {"ui_state", 3, kSync},
    {"name_speaker", 3, kSync},
    {"start_speaker_enrollment", 3, kSync},
    {"set_transcription_pipeline", 3, kSync},
    {"set_audio_devices", 3, kSync},
    {"refresh_audio_devices", 3, kSync},
    {"recording_privacy", 3, kSync},
    {"set_save_troubleshooting_audio", 3, kSync},
    {"transcription_vocabulary", 3, kSync},
    {"set_transcription_vocabulary", 3, kSync},
    {"transcription_language_guide", 3, kSync},
    {"set_transcription_language_guide", 3, kSync},
    {"dictation_state", 3, kSync},
    {"set_dictation_enabled", 3, kSync},
    {"set_dictation_hotkey", 3, kSync},
    {"request_dictation_accessibility", 3, kTask},
    {"open_dictation_accessibility_settings", 3, kSync},
    {"start_dictation", 3, kSync},
    {"start_composer_dictation", 3, kSync},
    {"finish_composer_dictation", 3, kSync},
    {"stop_dictation", 3, kSync},
    {"cancel_dictation", 3, kSync},
    {"watermark_state", 3, kTask},
    {"set_watermark_enabled", 3, kTask},
    {"setup_watermark", 3, kTask},
    {"remove_watermark_camera", 3, kTask},
    {"retry_transcription_engine", 3, kSync},
    {"cancel_speaker_enrollment", 3, kSync},
    {"delete_speaker_profile", 3, kSync},
    {"toggle_listen", 3, kSync},
    {"start_listen", 3, kSync},
    {"stop_listen", 3, kSync},
    {"active_recording_title", 3, kSync},
    {"rename_active_recording", 3, kSync},
    {"import_audio_file", 3, kTask},
    {"cancel_audio_import", 3, kSync},
    {"dismiss_audio_import", 3, kSync},
    {"model_download_source", 3, kSync},
    {"set_model_download_source", 3, kSync},
    {"search_model_state", 3, kSync},
    {"model_storage", 3, kTask},
    {"remove_language_model", 3, kTask},
    {"remove_transcription_model", 3, kTask},
    // 4: Language model and translation
    {"llm_provider_state", 4, kTask},
    {"set_llm_provider", 4, kTask},
    {"set_llm_model", 4, kTask},
    {"prepare_llm_provider", 4, kTask},
    {"open_ollama", 4, kSync},
    {"open_ollama_download", 4, kSync},
    {"translation_state", 4, kSync},
    {"set_translation_language", 4, kTask},
    // 5: Summaries
    {"set_saved_summary_template", 5, kSync},
    {"regenerate_saved_summary", 5, kSync},
    {"summary_templates", 5, kSync},
    {"set_default_summary_template", 5, kSync},
    {"set_summary_template_automatic", 5, kSync},
    {"save_summary_template", 5, kSync},
    {"delete_summary_template", 5, kSync},
    {"summary_state", 5, kSync},
    {"set_live_assistance", 5, kSync},
    // 7: Discover runs and threads
    {"discover_state", 7, kTask},
    {"prepare_discover_model", 7, kTask},
    {"release_discover_model", 7, kSync},
    {"start_discover", 7, kSync},
    {"chat_documents", 7, kSync},
    {"attach_chat_document", 7, kTask},
    {"remove_chat_document", 7, kSync},
    {"continue_discover", 7, kSync},
    {"discover_run", 7, kSync},
    {"discover_thread", 7, kSync},
    {"discover_threads", 7, kSync},
    {"delete_discover_thread", 7, kSync},
    {"cancel_discover", 7, kSync},
    // 9: Discover controller and model calls
    {"discover_feedback_preview", 9, kSync},
    {"submit_discover_feedback", 9, kTask},
    // 13: Meeting chat, workspace and briefings
    {"draft_meeting_context", 13, kTask},
    {"prepare_meeting_reply", 13, kTask},
    {"meeting_chat_turns", 13, kSync},
    {"meeting_chat_report_preview", 13, kSync},
    {"resolve_meeting_rename", 13, kSync},
    {"latest_meeting_chat", 13, kSync},
    {"cancel_meeting_draft", 13, kSync},
    {"meeting_context_drafts", 13, kSync},
    {"review_meeting_draft", 13, kSync},
    {"dismiss_meeting_draft", 13, kSync},
    {"save_meeting_summary", 13, kSync},
    {"undo_meeting_summary", 13, kSync},
    {"meeting_context", 13, kSync},
    {"meeting_briefing", 13, kTask},
    {"attach_meeting_document", 13, kTask},
    {"remove_meeting_document", 13, kSync},
    {"agenda_state", 13, kSync},
    {"editable_agenda", 13, kSync},
    {"agenda_draft", 13, kSync},
    {"save_agenda", 13, kSync},
    {"open_agenda", 13, kSync},
    {"choose_agenda", 13, kTask},
    {"delete_agenda", 13, kSync},
    // 14: Meeting follow-ups
    {"workflow_state", 14, kSync},
    {"save_workflow_settings", 14, kSync},
    {"set_meeting_followup_detection", 14, kSync},
    {"detect_meeting_followups", 14, kSync},
    {"dismiss_workflow_suggestion", 14, kSync},
    {"open_workflow_draft", 14, kSync},
    {"retry_workflow_detection", 14, kSync},
    {"clear_workflow_history", 14, kSync},
    {"follow_up_reminder_ready", 14, kSync, kFollowUpReminderBit},
    {"open_follow_ups", 14, kSync, kFollowUpReminderBit},
    {"dismiss_follow_up_reminder", 14, kSync, kFollowUpReminderBit},
    // 15: Calendars
    {"recording_stop_reminder_ready", 15, kSync, kRecordingStopReminderBit},
    {"answer_recording_stop_reminder", 15, kSync, kRecordingStopReminderBit},
    {"calendar_state", 15, kSync},
    {"join_calendar_meeting", 15, kSync},
    {"request_calendar_notification_permission", 15, kTask},
    {"open_notification_settings", 15, kSync},
    {"meeting_reminder_ready", 15, kSync, kMeetingReminderBit},
    {"preview_meeting_reminder", 15, kSync},
    {"connect_calendar", 15, kSync},
    {"disconnect_calendar", 15, kTask},
    {"open_calendar_privacy_settings", 15, kSync},
    {"accept_calendar_reminder", 15, kTask, kMainAndMeetingReminder},
    {"dismiss_calendar_reminder", 15, kTask, kMainAndMeetingReminder},
    // 16: Meeting detection and browser bridge
    {"google_meet_integration_settings", 16, kSync},
    {"set_google_meet_integration_enabled", 16, kSync},
    {"set_google_meet_detection_enabled", 16, kSync},
    {"set_google_meet_auto_start_enabled", 16, kSync},
    {"open_browser_extension", 16, kTask},
    {"detected_meeting_reminder_ready", 16, kSync, kDetectedMeetingReminderBit},
    {"accept_detected_meeting", 16, kSync, kDetectedMeetingReminderBit},
    {"dismiss_detected_meeting", 16, kSync, kDetectedMeetingReminderBit},
    {"open_detected_meeting_app", 16, kSync, kDetectedMeetingReminderBit},
    {"meeting_presence_settings", 16, kSync},
    {"native_meeting_presence_settings", 16, kSync},
    {"set_native_meeting_detection_enabled", 16, kSync},
    {"set_native_meeting_platform_enabled", 16, kSync},
    {"request_native_meeting_accessibility", 16, kSync},
    {"open_native_meeting_accessibility_settings", 16, kSync},
    // 17: Workflows
    {"workflow_automations", 17, kSync},
    {"workflow_automation_save", 17, kSync},
    {"workflow_inbox", 17, kSync},
    {"workflow_inbox_dismiss", 17, kSync},
    {"workflow_retry", 17, kSync},
    {"workflow_definitions", 17, kSync},
    {"workflow_save", 17, kSync},
    {"workflow_delete", 17, kSync},
    {"workflow_runs", 17, kSync},
    {"workflow_run", 17, kSync},
    {"workflow_start", 17, kSync},
    {"workflow_approve", 17, kSync},
    {"workflow_action_draft", 17, kSync},
    {"workflow_cancel", 17, kSync},
    {"workflow_remove_run", 17, kSync},
    // 18: Integrations
    {"integration_state", 18, kSync},
    {"save_integration", 18, kSync},
    {"forget_integration", 18, kSync},
    {"connect_google_actions", 18, kTask},
    {"connect_slack", 18, kTask},
    {"slack_destinations", 18, kTask},
    {"connect_jira", 18, kTask},
    {"jira_destinations", 18, kTask},
    {"jira_issue_types", 18, kTask},
    {"connect_telegram", 18, kTask},
    {"telegram_find_chats", 18, kTask},
    {"telegram_add_chat", 18, kTask},
    {"open_telegram_link", 18, kTask},
    {"connect_teams", 18, kTask},
    {"teams_destinations", 18, kTask},
    {"whatsapp_destinations", 18, kTask},
    {"crm_search", 18, kTask},
    {"google_chat_spaces", 18, kTask},
    {"preview_integration_action", 18, kTask},
    {"cancel_integration_review", 18, kSync},
    {"cancel_integration_authorization", 18, kSync},
    {"execute_integration_action", 18, kTask},
    {"open_action_reference", 18, kTask},
    // 20: Imports from other note-takers
    {"connected_import_state", 20, kSync},
    {"connect_import_source", 20, kTask},
    {"cancel_import_source_connect", 20, kTask},
    {"sync_import_source", 20, kTask},
    {"disconnect_import_source", 20, kTask},
    // 21: MCP service
    {"mcp_state", 21, kSync},
    {"set_mcp_enabled", 21, kSync},
    {"add_mcp_client", 21, kSync},
    {"update_mcp_client", 21, kSync},
    {"regenerate_mcp_client_secret", 21, kSync},
    {"configure_mcp_client", 21, kTask},
    {"export_claude_desktop_extension", 21, kTask},
    {"revoke_mcp_client", 21, kSync},
    {"mcp_audit_log", 21, kSync},
    {"clear_mcp_audit_log", 21, kSync},
    // 22: Phone link
    {"phone_link_state", 22, kSync},
    {"set_phone_link_enabled", 22, kSync},
    {"start_phone_pairing", 22, kSync},
    {"cancel_phone_pairing", 22, kSync},
    {"remove_phone", 22, kSync},
    {"retry_phone_recordings", 22, kSync},
    {"discard_phone_recordings", 22, kSync},
};
// Taken from the array itself, so a new row also enlarges kRoutes. Indices are stored as
// std::uint16_t, which can number at most 65536 rows.
constexpr std::size_t kCommandCount = std::size(kCommands);

// Shorter names first, then byte order: the key the router searches by.
constexpr bool route_before(std::string_view a, std::string_view b) {
  // Lengths decide before any bytes are compared: "ui_theme" with 8 characters comes before
  // "build_info" with 10, although "b" sorts before "u".
  if (a.size() != b.size()) return a.size() < b.size();
  // Reached only with equal lengths, as with "quit_app" before "ui_theme". Two names tie in this
  // order only when they are identical, which names_are_unique relies on.
  return a < b;
}

// Indices into kCommands ordered by route_before, computed at compile time.
constexpr auto kRoutes = [] {
  std::array<std::uint16_t, kCommandCount> order{};
  // Starts as 0, 1, 2 and so on, one index per row, so the sort below only rearranges them and
  // every row stays reachable.
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  // The indices are sorted by the names they refer to, and kCommands itself stays in place. Among
  // the 8-character names, "quit_app" (index 18) thus lands before "ui_theme" (index 9).
  std::sort(order.begin(), order.end(), [](std::uint16_t a, std::uint16_t b) {
    return route_before(kCommands[a].name, kCommands[b].name);
  });
  return order;
}();

// Since kRoutes is sorted, two equal names would stand next to each other, so one pass over
// neighbouring pairs finds a repeat anywhere in the table, even between rows of different
// subsystems.
constexpr bool names_are_unique() {
  for (std::size_t i = 1; i < kRoutes.size(); ++i) {
    if (kCommands[kRoutes[i - 1]].name == kCommands[kRoutes[i]].name) return false;
  }
  return true;
}
// Stops the build on a duplicate. Without it command_index would still return one of the two rows,
// and the other, with its own execution and window set, could not be reached by name.
static_assert(names_are_unique(), "a command name is registered twice");

}  // namespace

// The span refers to a constant array in static storage, so it stays valid for the whole run. Its
// positions are those command_index returns. Inserting a row shifts the positions of the rows
// after it, so the name is the stable way to refer to a command.
std::span<const CommandInfo> registered_commands() {
  return kCommands;
}

// Finds the label's bit in kWindowLabels and tests it in the command's window set.
// "accept_calendar_reminder" has kMainWindowBit | kMeetingReminderBit, 1 | 2 = 3:
// "meeting-reminder" gives 3 & 2 = 2 and is allowed, "dictation" gives 3 & 32 = 0 and is refused.
bool window_may_call(const CommandInfo& command, std::string_view label) {
  for (const auto& window : kWindowLabels) {
    // The first matching label decides, whether it allows or refuses, since a label appears once
    // in kWindowLabels.
    if (window.label == label) return (command.windows & window.bit) != 0;
  }
  // A label absent from kWindowLabels, the empty one included, ends here; a new window needs an
  // entry there before it can call anything.
  return false;
}

// Binary search by route_before, the same order kRoutes was sorted with; a different comparison in
// either place could make lookups miss names that exist. "build_info" yields 7, its place in
// kCommands, whatever its place in kRoutes.
std::optional<std::size_t> command_index(std::string_view name) {
  // std::lower_bound calls the comparison with the element first and the searched value second,
  // which is why the two parameters have different types.
  const auto found = std::lower_bound(
      kRoutes.begin(), kRoutes.end(), name,
      [](std::uint16_t index, std::string_view key) { return route_before(kCommands[index].name, key); });
  // lower_bound finds a place, not a match, so both tests are needed. A name that sorts after all
  // others gives end(), which must be ruled out before it is dereferenced. For "UI_THEME" the
  // search stops at an 8-character name, as capitals sort before lower-case letters, and the
  // comparison then rejects it.
  if (found == kRoutes.end() || kCommands[*found].name != name) return std::nullopt;
  return *found;
}

}  // namespace corvalune::app_config
