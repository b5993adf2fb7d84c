/*
 * Keeps the fixed facts about the import sources in tables and looks them up by slot index. The
 * spec table, the default addresses and the override names are read by the enum's numeric value,
 * so they must all stay in the enum's order. storage_of builds on spec_of, while origin_index
 * follows a numbering of its own. import_endpoints_from starts from the default addresses and lets
 * the environment replace them one by one, a choice that depends on the test CA having been read
 * first.
 */
#include "connected_import/sources.h"

#include <fmt/format.h>

#include "base/environment.h"
#include "integrations/http.h"

namespace corvalune::connected_import {
namespace {

// The spec rows hold spans over these arrays, not copies, so the arrays need the static lifetime
// that namespace scope gives them. A span takes its length from the array, so a list can grow
// without touching its row.
constexpr std::string_view kGranolaListing[] = {"list_meetings"};
constexpr std::string_view kGranolaTranscript[] = {"get_meeting_transcript"};
constexpr std::string_view kGranolaAccount[] = {"get_account_info"};
constexpr std::string_view kOtterListing[] = {"otter_search",    "list_conversations", "search_conversations",
                                              "get_conversations", "list_speeches",    "list_meetings"};
constexpr std::string_view kOtterTranscript[] = {"otter_fetch", "get_conversation_transcript", "get_transcript",
                                                 "get_conversation", "get_speech", "get_meeting_transcript"};
constexpr std::string_view kOtterAccount[] = {"otter_get_user_info", "get_user_info", "get_user", "get_profile",
                                              "get_account",         "get_me",        "whoami"};
constexpr std::string_view kFirefliesListing[] = {"fireflies_get_transcripts", "get_transcripts", "list_transcripts",
                                                  "list_meetings"};
constexpr std::string_view kFirefliesTranscript[] = {"fireflies_get_transcript", "fireflies_fetch", "get_transcript"};
constexpr std::string_view kFirefliesAccount[] = {"fireflies_get_user", "get_user"};

// The brand names of the Otter and Fireflies services are settings of the build.
constexpr std::string_view kOtterBrand = "Otter.ai";
constexpr std::string_view kFirefliesBrand = "Fireflies.ai";

// Row order is load-bearing: otter has the value 1, so spec_of reads the second row for it. A
// swapped row would compile and give one source another's brand, tools and credential file.
const ImportSourceSpec kSpecs[] = {
    {ImportSource::granola, "Granola", kGranolaListing, kGranolaTranscript, kGranolaAccount,
     "granola-import-authorization.json"},
    {ImportSource::otter, kOtterBrand, kOtterListing, kOtterTranscript, kOtterAccount,
     "otter-import-authorization.json"},
    {ImportSource::fireflies, kFirefliesBrand, kFirefliesListing, kFirefliesTranscript, kFirefliesAccount,
     "fireflies-import-authorization.json"},
};

constexpr std::string_view kDefaultEndpoints[] = {"https://mcp.granola.ai/mcp", "https://mcp.otter.ai/mcp",
                                                  "https://api.fireflies.ai/mcp"};

}  // namespace

// The word is also the prefix of stored import digests and the "id" in the snapshot, so changing
// one would make imported_count miss what was imported before.
std::string_view source_word(ImportSource source) {
  switch (source) {
    case ImportSource::granola: return "granola";
    case ImportSource::otter: return "otter";
    case ImportSource::fireflies: return "fireflies";
  }
  return "granola";
}

// The match is exact, so "Otter" is refused. The error text spells the words out and must be
// edited along with the enum.
Result<ImportSource> parse_source(std::string_view word) {
  for (ImportSource source : kImportSources)
    if (source_word(source) == word) return source;
  return fail(uncoded, fmt::format("unknown variant `{}`, expected one of `granola`, `otter`, `fireflies`", word));
}

const ImportSourceSpec& spec_of(ImportSource source) {
  return kSpecs[slot_index(source)];
}

integrations::connection_keychain::CredentialStorageSpec storage_of(ImportSource source) {
  const ImportSourceSpec& spec = spec_of(source);
  return {.file_name = spec.file_name,
          .provider = std::string(spec.brand),
          .product = std::string(spec.brand),
          .kind = fmt::format("{} sign-in", spec.brand),
          .limit = 65'536};
}

// Not interchangeable with slot_index: granola is slot 0 but origin 1, and otter is slot 1 but
// origin 0.
int origin_index(ImportSource source) {
  switch (source) {
    case ImportSource::otter: return 0;
    case ImportSource::granola: return 1;
    case ImportSource::fireflies: return 2;
  }
  return 1;
}

ImportEndpoints import_endpoints_from(const base::Environment& environment) {
  ImportEndpoints endpoints;
  // Read before the loop because override_accepted judges each address by whether a CA is
  // configured.
  if (auto ca = integrations::env_trimmed(environment.find("CORVALUNE_PROVIDER_CA_FILE"))) endpoints.ca_file = std::filesystem::path(*ca);
  // Read from the environment as it came: these addresses matter to test runs only.
  constexpr std::string_view kOverrideNames[] = {"CORVALUNE_GRANOLA_MCP_URL", "CORVALUNE_OTTER_MCP_URL",
                                                 "CORVALUNE_FIREFLIES_MCP_URL"};
  for (ImportSource source : kImportSources) {
    const std::size_t at = slot_index(source);
    // The default goes in first, so an absent or refused override leaves a usable address.
    endpoints.mcp[at] = std::string(kDefaultEndpoints[at]);
    auto value = integrations::env_trimmed(environment.find(kOverrideNames[at]));
    if (!value) continue;
    if (integrations::override_accepted(*value, endpoints.ca_file.has_value())) {
      endpoints.mcp[at] = *value;
    } else {
      fmt::print(stderr, "[corvalune] the {} address override was refused: only loopback, or https with a test CA\n",
                 spec_of(source).brand);
    }
  }
  return endpoints;
}

}  // namespace corvalune::connected_import
