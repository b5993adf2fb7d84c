// The program entry, as one ordered list of mode tests; see program_entry.h.

#include "lib/program_entry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "document_conversion/conversion.h"
#include "lib/assembly.h"
#include "native_meeting_presence/probe.h"
#include "native_messaging/relay.h"
#include "platform/app_paths.h"
#include "platform/heap.h"
#include "search/core/binding.h"
#include "search/core/model_dir.h"
#include "search/index/identity.h"

extern char** environ;

namespace corvalune::lib {
namespace {

constexpr std::string_view kProbeFailurePrefix = "[corvalune] SearchCore probe could not open the index: ";

// The variables the program honours, by name.
constexpr std::pair<std::string_view, base::Variable base::Environment::*> kVariables[] = {
    {"HOME", &base::Environment::home},
    {"PATH", &base::Environment::path},
    {"XDG_DATA_HOME", &base::Environment::xdg_data_home},
    {"XDG_CACHE_HOME", &base::Environment::xdg_cache_home},
    {"XDG_CONFIG_HOME", &base::Environment::xdg_config_home},
    {"XDG_RUNTIME_DIR", &base::Environment::xdg_runtime_dir},
    {"DISPLAY", &base::Environment::display},
    {"WAYLAND_DISPLAY", &base::Environment::wayland_display},
    {"DBUS_SESSION_BUS_ADDRESS", &base::Environment::dbus_session_bus_address},
    {"AT_SPI_BUS_ADDRESS", &base::Environment::at_spi_bus_address},
    {"LANGUAGE", &base::Environment::language},
    {"LC_ALL", &base::Environment::lc_all},
    {"LC_MESSAGES", &base::Environment::lc_messages},
    {"LANG", &base::Environment::lang},
    {"CORVALUNE_SHELL", &base::Environment::shell},
    {"CORVALUNE_WEB_PORT", &base::Environment::web_port},
    {"CORVALUNE_DATA_DIR", &base::Environment::data_dir},
    {"CORVALUNE_MODEL_DIR", &base::Environment::model_dir},
    {"QWEN3_CACHE_DIR", &base::Environment::qwen3_cache_dir},
    {"QWEN3_ASR_CACHE_DIR", &base::Environment::qwen3_asr_cache_dir},
    {"CORVALUNE_KEYCHAIN", &base::Environment::keychain},
    {"HF_ENDPOINT", &base::Environment::hf_endpoint},
    {"CORVALUNE_RELEASE_BASE_URL", &base::Environment::release_base_url},
    {"CORVALUNE_TELEMETRY_BASE_URL", &base::Environment::telemetry_base_url},
    {"CORVALUNE_SUPPORT_BASE_URL", &base::Environment::support_base_url},
    {"CORVALUNE_MEETING_PROBE_FIXTURE", &base::Environment::meeting_probe_fixture},
    {"CORVALUNE_CONVERSION_CPU_SECONDS", &base::Environment::conversion_cpu_seconds},
    {"CORVALUNE_CONVERSION_WALL_SECONDS", &base::Environment::conversion_wall_seconds},
    {"CORVALUNE_PHONE_LINK_BIND", &base::Environment::phone_link_bind},
    {"CORVALUNE_OLLAMA_URL", &base::Environment::ollama_url},
    {"CORVALUNE_MCP_CODEX_COMMAND", &base::Environment::mcp_codex_command},
    {"CORVALUNE_MCP_CLAUDE_CODE_COMMAND", &base::Environment::mcp_claude_code_command},
    {"CORVALUNE_MCP_SOCKET", &base::Environment::mcp_socket},
    {"CORVALUNE_ATLASSIAN_CLIENT_ID", &base::Environment::atlassian_client_id},
    {"CORVALUNE_ATLASSIAN_CLIENT_SECRET", &base::Environment::atlassian_client_secret},
    {"CORVALUNE_SLACK_CLIENT_ID", &base::Environment::slack_client_id},
    {"CORVALUNE_SLACK_CLIENT_SECRET", &base::Environment::slack_client_secret},
    {"CORVALUNE_GOOGLE_CLIENT_ID", &base::Environment::google_client_id},
    {"CORVALUNE_GOOGLE_CLIENT_SECRET", &base::Environment::google_client_secret},
    {"CORVALUNE_MICROSOFT_CLIENT_ID", &base::Environment::microsoft_client_id},
    {"CORVALUNE_ATLASSIAN_AUTH_URL", &base::Environment::atlassian_auth_url},
    {"CORVALUNE_ATLASSIAN_API_URL", &base::Environment::atlassian_api_url},
    {"CORVALUNE_JIRA_RELAY_URL", &base::Environment::jira_relay_url},
    {"CORVALUNE_GOOGLE_DOCS_URL", &base::Environment::google_docs_url},
    {"CORVALUNE_SLACK_API_URL", &base::Environment::slack_api_url},
    {"CORVALUNE_SLACK_AUTH_URL", &base::Environment::slack_auth_url},
    {"CORVALUNE_SLACK_RELAY_URL", &base::Environment::slack_relay_url},
    {"CORVALUNE_TELEGRAM_API_URL", &base::Environment::telegram_api_url},
    {"CORVALUNE_GOOGLE_OAUTH_URL", &base::Environment::google_oauth_url},
    {"CORVALUNE_GOOGLE_API_URL", &base::Environment::google_api_url},
    {"CORVALUNE_MICROSOFT_AUTH_URL", &base::Environment::microsoft_auth_url},
    {"CORVALUNE_GRAPH_API_URL", &base::Environment::graph_api_url},
    {"CORVALUNE_WHATSAPP_API_URL", &base::Environment::whatsapp_api_url},
    {"CORVALUNE_HUBSPOT_API_URL", &base::Environment::hubspot_api_url},
    {"CORVALUNE_SALESFORCE_API_URL", &base::Environment::salesforce_api_url},
    {"CORVALUNE_PROVIDER_CA_FILE", &base::Environment::provider_ca_file},
    {"CORVALUNE_DISCOVER_ARM", &base::Environment::discover_arm},
    {"CORVALUNE_DISCOVER_MAP_REDUCE", &base::Environment::discover_map_reduce},
    {"CORVALUNE_DISCOVER_BRIEFING_COMPACTION", &base::Environment::discover_briefing_compaction},
    {"CORVALUNE_DISCOVER_BRIEFING_APPEND", &base::Environment::discover_briefing_append},
    {"CORVALUNE_DISCOVER_SPEAKER_BINDING", &base::Environment::discover_speaker_binding},
    {"CORVALUNE_DISCOVER_RELATION_QUOTE_SUPPORT", &base::Environment::discover_relation_quote_support},
    {"CORVALUNE_DISCOVER_PER_RECORDING_VALUES", &base::Environment::discover_per_recording_values},
    {"CORVALUNE_DISCOVER_TIMEFRAME_PASS", &base::Environment::discover_timeframe_pass},
    {"CORVALUNE_DISCOVER_TIMEFRAME", &base::Environment::discover_timeframe},
    {"CORVALUNE_DISCOVER_SPAN_SUBJECT_BINDING", &base::Environment::discover_span_subject_binding},
    {"CORVALUNE_DISCOVER_SUBJECT_FIXATION", &base::Environment::discover_subject_fixation},
    {"CORVALUNE_DISCOVER_UNSPOKEN_TITLE_BINDING", &base::Environment::discover_unspoken_title_binding},
};

shell::Backend backend_from_environment(const base::Environment& environment) {
  const std::string_view name = environment.shell ? std::string_view(*environment.shell) : "";
  if (name == "web") return shell::Backend::web;
  if (name == "gtk") return shell::Backend::gtk;
  return shell::Backend::automatic;
}

void report_limit_failure(int error) {
  fmt::print(stderr, "[corvalune] could not increase file descriptor budget: {}\n",
             std::system_category().message(error));
}

// Opens the index the way the worker would and closes it again: the library, the model folder (the
// installed one in the data folder first), the index; dropping the binding closes the index, then unloads
// the library.
Result<void> open_and_close_index(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& index_dir) {
  const auto library = TRY(search::core::find_library());
  const auto model = TRY(search::core::model_dir(library, data_dir));
  (void)TRY(search::core::load_and_open(library, model, index_dir));
  return ok();
}

}  // namespace

base::Environment read_environment(char** envp) {
  base::Environment environment;
  for (char** entry = envp; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    environment.entries.emplace_back(text);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const auto name = text.substr(0, equals);
    for (const auto& [known, member] : kVariables) {
      // The first of repeated entries wins, as for getenv.
      if (name == known && !(environment.*member)) environment.*member = std::string(text.substr(equals + 1));
    }
  }
  return environment;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return report_limit_failure(errno);
  // RLIM_INFINITY is the largest value, so "unlimited" needs no case of its own.
  const rlim_t target = std::min<rlim_t>(limit.rlim_max, kOpenFileTarget);
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) report_limit_failure(errno);
}

SearchIndexProbeSteps search_index_probe_steps() {
  return {.identity_matches = search::index::identity_matches, .open_and_close_index = open_and_close_index};
}

int run_search_index_probe(const SearchIndexProbeSteps& steps, const base::Environment& environment) {
  const auto data_dir = platform::app_data_dir(environment);
  if (!data_dir) {
    fmt::print(stderr, "{}resolve the SearchCore probe data directory\n", kProbeFailurePrefix);
    return kSearchIndexProbeFailed;
  }
  const auto index_dir = *data_dir / "search-index";
  // An index that is missing or unfinished is rebuilt by the application anyway: nothing to probe.
  if (!steps.identity_matches(index_dir)) return EXIT_SUCCESS;
  if (auto opened = steps.open_and_close_index(*data_dir, index_dir); !opened) {
    fmt::print(stderr, "{}{}\n", kProbeFailurePrefix, opened.error());
    return kSearchIndexProbeFailed;
  }
  return EXIT_SUCCESS;
}

int program_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0));
  const base::Environment environment = read_environment(environ);

  // 1. Document conversion, before anything else touches the process.
  if (!args.empty() && args.front() == document_conversion::kConvertFlag) {
    return document_conversion::run_conversion_mode(args, environment);
  }
  // 2. Every other mode and the application may hold many files open at once.
  raise_open_file_limit();
  // 3. The search-index probe, only as the sole argument.
  if (args.size() == 1 && args.front() == kSearchIndexProbeFlag) {
    return run_search_index_probe(search_index_probe_steps(), environment);
  }
  // 4. The native meeting probe.
  if (auto probed = native_meeting_presence::run_probe_mode(args, environment)) return *probed;
  // 5–6. The messaging host installation, then the messaging relay.
  if (auto relayed = native_messaging::run_messaging_host_modes(args, environment)) return *relayed;
  // 7. The application.
  platform::tune_heap_for_long_runs();
  return run(backend_from_environment(environment), environment, args);
}

}  // namespace corvalune::lib
