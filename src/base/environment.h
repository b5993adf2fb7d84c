#pragma once
// The process environment as the program reads it once at its entry: every variable the program honours,
// absent when unset (an empty value is kept: some variables switch a feature off when present but empty),
// and every variable as it came, for the child processes that inherit it. Code below the entry is handed
// this value (or the fields it needs) and never reads the process environment itself, so tests configure
// it by building the struct.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalune::base {

using Variable = std::optional<std::string>;

// Set and not empty.
inline bool is_set(const Variable& variable) {
  return variable && !variable->empty();
}

struct Environment {
  // --- The session and its folders ---
  Variable home;                      // HOME
  Variable path;                      // PATH: where an AI assistant's command is looked up
  Variable xdg_data_home;             // XDG_DATA_HOME
  Variable xdg_cache_home;            // XDG_CACHE_HOME
  Variable xdg_config_home;           // XDG_CONFIG_HOME
  Variable xdg_runtime_dir;           // XDG_RUNTIME_DIR
  Variable display;                   // DISPLAY
  Variable wayland_display;           // WAYLAND_DISPLAY
  Variable dbus_session_bus_address;  // DBUS_SESSION_BUS_ADDRESS
  Variable at_spi_bus_address;        // AT_SPI_BUS_ADDRESS: the accessibility bus, when already known
  Variable language;                  // LANGUAGE: ':'-separated language preferences
  Variable lc_all;                    // LC_ALL
  Variable lc_messages;               // LC_MESSAGES
  Variable lang;                      // LANG

  // --- The program's own ---
  Variable shell;                    // CORVALUNE_SHELL: "web" or "gtk"; anything else chooses by display
  Variable web_port;                 // CORVALUNE_WEB_PORT: the web shell's fixed port
  Variable data_dir;                 // CORVALUNE_DATA_DIR: the data folder in place of the XDG one
  Variable model_dir;                // CORVALUNE_MODEL_DIR: the model folder in place of the XDG one
  Variable qwen3_cache_dir;          // QWEN3_CACHE_DIR: a custom model folder of older builds
  Variable qwen3_asr_cache_dir;      // QWEN3_ASR_CACHE_DIR: a custom model folder of older builds
  Variable keychain;                 // CORVALUNE_KEYCHAIN: "memory" keeps secrets in memory only
  Variable hf_endpoint;              // HF_ENDPOINT: the search model's download address
  Variable release_base_url;         // CORVALUNE_RELEASE_BASE_URL: replaces the build's value when present
  Variable telemetry_base_url;       // CORVALUNE_TELEMETRY_BASE_URL: likewise
  Variable support_base_url;         // CORVALUNE_SUPPORT_BASE_URL: likewise
  Variable meeting_probe_fixture;    // CORVALUNE_MEETING_PROBE_FIXTURE: the native probe's input file
  Variable conversion_cpu_seconds;   // CORVALUNE_CONVERSION_CPU_SECONDS: the conversion child's CPU limit
  Variable conversion_wall_seconds;  // CORVALUNE_CONVERSION_WALL_SECONDS: the conversion child's wall limit
  Variable phone_link_bind;          // CORVALUNE_PHONE_LINK_BIND: the phone link's listening address
  Variable ollama_url;               // CORVALUNE_OLLAMA_URL: the Ollama address in place of loopback 11434
  Variable mcp_codex_command;        // CORVALUNE_MCP_CODEX_COMMAND: the Codex command to configure
  Variable mcp_claude_code_command;  // CORVALUNE_MCP_CLAUDE_CODE_COMMAND: the Claude Code command
  Variable mcp_socket;               // CORVALUNE_MCP_SOCKET: the MCP socket's path, unchanged

  // --- The integrations: OAuth clients, and provider addresses that tests replace ---
  Variable atlassian_client_id;      // CORVALUNE_ATLASSIAN_CLIENT_ID
  Variable atlassian_client_secret;  // CORVALUNE_ATLASSIAN_CLIENT_SECRET
  Variable slack_client_id;          // CORVALUNE_SLACK_CLIENT_ID
  Variable slack_client_secret;      // CORVALUNE_SLACK_CLIENT_SECRET
  Variable google_client_id;         // CORVALUNE_GOOGLE_CLIENT_ID
  Variable google_client_secret;     // CORVALUNE_GOOGLE_CLIENT_SECRET
  Variable microsoft_client_id;      // CORVALUNE_MICROSOFT_CLIENT_ID
  Variable atlassian_auth_url;       // CORVALUNE_ATLASSIAN_AUTH_URL: loopback, or https with the test CA
  Variable atlassian_api_url;        // CORVALUNE_ATLASSIAN_API_URL: likewise
  Variable jira_relay_url;           // CORVALUNE_JIRA_RELAY_URL: likewise
  Variable google_docs_url;          // CORVALUNE_GOOGLE_DOCS_URL: likewise
  Variable slack_api_url;            // CORVALUNE_SLACK_API_URL: the Slack Web API base, likewise
  Variable slack_auth_url;           // CORVALUNE_SLACK_AUTH_URL: Slack's web host (authorization page), likewise
  Variable slack_relay_url;          // CORVALUNE_SLACK_RELAY_URL: likewise
  Variable telegram_api_url;         // CORVALUNE_TELEGRAM_API_URL: the Bot API base, likewise
  Variable google_oauth_url;         // CORVALUNE_GOOGLE_OAUTH_URL: Google's token endpoint host, likewise
  Variable google_api_url;           // CORVALUNE_GOOGLE_API_URL: every Google action API base, likewise
  Variable microsoft_auth_url;       // CORVALUNE_MICROSOFT_AUTH_URL: the Microsoft sign-in host, likewise
  Variable graph_api_url;            // CORVALUNE_GRAPH_API_URL: the Microsoft Graph v1.0 base, likewise
  Variable whatsapp_api_url;         // CORVALUNE_WHATSAPP_API_URL: the Meta Graph API base (v24.0), likewise
  Variable hubspot_api_url;          // CORVALUNE_HUBSPOT_API_URL: the HubSpot API base, likewise
  Variable salesforce_api_url;       // CORVALUNE_SALESFORCE_API_URL: where every org's requests go, likewise
  Variable provider_ca_file;         // CORVALUNE_PROVIDER_CA_FILE: the test CA provider requests trust

  // --- Discover's run switches (read by discover::read_switches) ---
  Variable discover_arm;                     // CORVALUNE_DISCOVER_ARM
  Variable discover_map_reduce;              // CORVALUNE_DISCOVER_MAP_REDUCE
  Variable discover_briefing_compaction;     // CORVALUNE_DISCOVER_BRIEFING_COMPACTION
  Variable discover_briefing_append;         // CORVALUNE_DISCOVER_BRIEFING_APPEND
  Variable discover_speaker_binding;         // CORVALUNE_DISCOVER_SPEAKER_BINDING
  Variable discover_relation_quote_support;  // CORVALUNE_DISCOVER_RELATION_QUOTE_SUPPORT
  Variable discover_per_recording_values;    // CORVALUNE_DISCOVER_PER_RECORDING_VALUES
  Variable discover_timeframe_pass;          // CORVALUNE_DISCOVER_TIMEFRAME_PASS
  Variable discover_timeframe;               // CORVALUNE_DISCOVER_TIMEFRAME
  Variable discover_span_subject_binding;    // CORVALUNE_DISCOVER_SPAN_SUBJECT_BINDING
  Variable discover_subject_fixation;        // CORVALUNE_DISCOVER_SUBJECT_FIXATION
  Variable discover_unspoken_title_binding;  // CORVALUNE_DISCOVER_UNSPOKEN_TITLE_BINDING

  // Every variable as "NAME=value", in the order the program received them: what child processes inherit.
  std::vector<std::string> entries;

  // The first entry named NAME, absent when there is none: how a variable that only test runs set (an
  // outside address override) is read where it is needed, without a member here.
  Variable find(std::string_view name) const;
  // Sets NAME=value in what child processes inherit, replacing an inherited value of that name.
  void set_inherited(std::string_view name, std::string_view value);
  // Removes NAME from what child processes inherit.
  void unset_inherited(std::string_view name);
};

// `inherited` ("NAME=value" entries) without the variables `set` names, followed by `set`: a child
// process's environment.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited,
                                           const std::vector<std::pair<std::string, std::string>>& set);

// The name of a "NAME=value" entry.
std::string_view entry_name(std::string_view entry);

}  // namespace corvalune::base
