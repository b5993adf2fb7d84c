#pragma once
// The three note-taking services meetings are imported from, and what is fixed about each: its display
// name, where its hosted MCP endpoint is (a setting that tests replace), the tool names that list meetings,
// fetch a transcript and tell the account, and where its sign-in is kept.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"
#include "integrations/credential_storage.h"

namespace corvalune::connected_import {

enum class ImportSource : std::uint8_t { granola, otter, fireflies };
inline constexpr std::array kImportSources = {ImportSource::granola, ImportSource::otter, ImportSource::fireflies};

// "granola", "otter", "fireflies".
std::string_view source_word(ImportSource source);
// The source a JSON word names; another word is refused with the reader's unknown-variant text.
Result<ImportSource> parse_source(std::string_view word);
inline std::size_t slot_index(ImportSource source) {
  return static_cast<std::size_t>(source);
}

struct ImportSourceSpec {
  ImportSource source;
  std::string_view brand;
  std::span<const std::string_view> listing_tools;
  std::span<const std::string_view> transcript_tools;
  std::span<const std::string_view> account_tools;
  std::string_view file_name;  // the legacy credential file
};
const ImportSourceSpec& spec_of(ImportSource source);
// Where the source's sign-in is stored.
integrations::connection_keychain::CredentialStorageSpec storage_of(ImportSource source);
// The index the saved recording's origin is chosen by: otter 0, granola 1, fireflies 2.
int origin_index(ImportSource source);

// The addresses of the sources' hosted MCP endpoints and what their https peers are trusted by.
struct ImportEndpoints {
  std::array<std::string, 3> mcp;
  // The maker's web site, sent when the application registers as an OAuth client.
  std::string client_uri = "https://corvalune.app";
  // When set, the only trust anchor of import requests (a test run's CA).
  std::optional<std::filesystem::path> ca_file;

  const std::string& endpoint(ImportSource source) const { return mcp[slot_index(source)]; }
};

// The real addresses, each replaced by CORVALUNE_{GRANOLA,OTTER,FIREFLIES}_MCP_URL when that names a
// loopback host or an https address while a test CA is configured (CORVALUNE_PROVIDER_CA_FILE).
ImportEndpoints import_endpoints_from(const base::Environment& environment);

}  // namespace corvalune::connected_import
