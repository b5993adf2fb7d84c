/*
 * Turns a sound device listing into device entries, looks up which model folders exist, and edits
 * a JSON store of named profiles. Saving and deleting take the same path: read_store loads the
 * whole document, the entries with the given name are erased, and write_store puts the whole
 * document back. Nothing is kept in memory between calls, so each call works from what is on disk.
 */
#include "local_files.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "search_core/hashed_embedding.h"
#include "text_file.h"

namespace corvalune::capture_standin {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Yields one part more than there are separators, each trimmed, and keeps empty parts so that
// positions stay meaningful. An empty text gives one empty part, not an empty list.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.emplace_back(base::trim(text.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

fs::path store_path(const fs::path& data_dir) {
  return data_dir / kProfileStoreName;
}

// The store as a JSON object with a "profiles" array; a fresh one when there is none yet. A store that
// exists but cannot be read is an error: writing over it would lose its profiles.
Result<Json> read_store(const fs::path& data_dir) {
  std::error_code error;
  if (!fs::exists(store_path(data_dir), error)) {
    return Json{{"encoder", kProfileEncoder}, {"profiles", Json::array()}, {"version", 1}};
  }
  const std::string text = TRY(read_text_file(store_path(data_dir)));
  auto parsed = base::json::parse(text);
  // Only the shape the callers index into is checked. Other members are left alone and go back to
  // disk with the next save.
  if (!parsed || !parsed->is_object() || !parsed->contains("profiles") || !(*parsed)["profiles"].is_array())
    return fail(uncoded, fmt::format("{} is not a voice-profile store", store_path(data_dir).string()));
  return std::move(*parsed);
}

Result<void> write_store(const fs::path& data_dir, const Json& store) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(uncoded, fmt::format("create {}: {}", data_dir.string(), error.message()));
  const fs::path path = store_path(data_dir);
  // The temporary file lies beside the store, so the rename stays on one file system and replaces
  // the old file in one step. The process id keeps two processes from writing the same temporary
  // file.
  const fs::path temporary = path.string() + fmt::format(".{}.tmp", ::getpid());
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << store.dump();
    if (!out.flush()) return fail(uncoded, fmt::format("write {}", temporary.string()));
  }
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    return fail(uncoded, fmt::format("replace {}", path.string()));
  }
  return ok();
}

// Exact, case-sensitive comparison. An entry that is no object or has no text name never matches,
// so the erasing callers leave it in place.
bool named(const Json& profile, const std::string& name) {
  if (!profile.is_object()) return false;
  auto it = profile.find("name");
  return it != profile.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// Token ids for the name's words (FNV-1a of each word), above the ids that mark the frame.
std::vector<std::uint64_t> name_tokens(const std::string& name) {
  std::vector<std::uint64_t> ids;
  for (const auto& word : split(base::collapse_white_space(name), ' ')) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : word) hash = (hash ^ c) * 1099511628211ull;
    // The remainder keeps each id within a million values from kFirstTermId upwards.
    ids.push_back(search_standin::kFirstTermId + hash % 1'000'000);
  }
  return ids;
}

}  // namespace

std::vector<CaptureDevice> parse_pcm_list(std::string_view listing) {
  std::vector<CaptureDevice> devices;
  std::istringstream lines{std::string(listing)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto fields = split(line, ':');
    // The fields are id, short name and name, then the directions; from here on fields[2] exists.
    if (fields.size() < 3) continue;
    const bool captures =
        std::ranges::any_of(fields, [](const std::string& f) { return f.starts_with("capture"); });
    const auto numbers = split(fields[0], '-');
    if (!captures || numbers.size() != 2) continue;
    const auto digits = [](const std::string& s) {
      // all_of holds for an empty text, hence the separate test. The check comes before
      // std::stoul, which throws on a text without digits and would accept "1x".
      return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(numbers[0]) || !digits(numbers[1])) continue;
    // The round trip through a number drops leading zeros: "01-00" becomes "hw:1,0".
    const std::string card = std::to_string(std::stoul(numbers[0]));
    const std::string device = std::to_string(std::stoul(numbers[1]));
    const std::string& name = fields[2].empty() ? fields[1] : fields[2];
    devices.push_back({fmt::format("hw:{},{}", card, device), name, false});
  }
  // The default entry is added only when a real device was found, so an empty result still means
  // that nothing can capture.
  if (!devices.empty()) devices.insert(devices.begin(), {"default", "Default capture device (ALSA)", true});
  return devices;
}

std::vector<CaptureDevice> capture_devices(const fs::path& pcm_list) {
  std::ifstream file(pcm_list, std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return parse_pcm_list(text.str());
}

std::vector<std::pair<std::string, fs::path>> model_folders(const fs::path& data_dir) {
  const fs::path models = data_dir / "models";
  // The root is listed without a check, the folders below only when they exist.
  std::vector<std::pair<std::string, fs::path>> folders = {{"models", models}};
  for (const char* kind : {"gpu-runtime", "language-model", "speaker-separation", "final-transcription"}) {
    std::error_code error;
    // As the service is configured: a folder it was pointed at through a link still counts as its own.
    if (fs::is_directory(models / kind, error)) folders.emplace_back(kind, models / kind);
  }
  return folders;
}

std::vector<std::string> load_profile_names(const fs::path& data_dir) {
  auto store = read_store(data_dir);
  std::vector<std::string> names;
  if (!store) return names;
  for (const auto& profile : (*store)["profiles"]) {
    if (profile.is_object() && profile.contains("name") && profile["name"].is_string())
      names.push_back(profile["name"].get<std::string>());
  }
  return names;
}

Result<void> save_profile(const fs::path& data_dir, const std::string& name) {
  Json store = TRY(read_store(data_dir));
  auto& profiles = store["profiles"];
  // Every entry with this name goes, so duplicates shrink to one, and a replaced profile moves to
  // the end of the order.
  profiles.erase(
      std::remove_if(profiles.begin(), profiles.end(), [&](const Json& p) { return named(p, name); }),
      profiles.end());
  const auto tokens = name_tokens(name);
  profiles.push_back({{"id", fmt::format("standin-{}", tokens.empty() ? 0 : tokens.front())},
                      {"name", name},
                      {"embedding", search_standin::hashed_embedding(tokens)},
                      {"embedding_source",
                       "capture stand-in: the search-core stand-in's hashed token bag of the name; no voice "
                       "was recorded"}});
  return write_store(data_dir, store);
}

Result<void> delete_profile(const fs::path& data_dir, const std::string& name) {
  Json store = TRY(read_store(data_dir));
  auto& profiles = store["profiles"];
  const auto before = profiles.size();
  profiles.erase(
      std::remove_if(profiles.begin(), profiles.end(), [&](const Json& p) { return named(p, name); }),
      profiles.end());
  // Nothing was removed, so nothing is written; deleting from a store that does not exist creates
  // no file.
  if (profiles.size() == before) return ok();
  return write_store(data_dir, store);
}

}  // namespace corvalune::capture_standin
