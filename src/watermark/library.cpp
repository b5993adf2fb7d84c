/*
 * Carries a command to the watermark library and brings back a status with a camera list.
 * bind_library yields the entry point, call_library sends it the text from request_text, and
 * read_reply accepts or refuses the answer as a whole. Failures come back as statuses, so callers
 * have no separate error to handle. Nothing here locks or remembers a binding; run_library_command
 * does both, and tries to bind again at its next command while it has none.
 */
#include "watermark/library.h"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include "base/json.h"
#include "sidecar/signature.h"

namespace corvalune::watermark {
namespace {

// Indexed by the enum's value, so the order must match WatermarkStatus: ready is 5 and finds
// "ready" here. A new status needs its name at the same position.
constexpr std::array<std::string_view, 11> kStatusNames = {
    "not_installed", "installing",          "removing",         "approval_required",    "restart_required",
    "ready",         "package_unavailable", "signing_required", "move_to_applications", "permission_denied",
    "unavailable"};

}  // namespace

std::string_view status_name(WatermarkStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<WatermarkStatus> status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<WatermarkStatus>(i);
  }
  return std::nullopt;
}

std::optional<LibraryBinding> bind_library(const std::filesystem::path& resource_dir) {
  if (resource_dir.empty()) return std::nullopt;
  const std::filesystem::path file = resource_dir / kLibraryFile;
  // Only the library this build made, unchanged and writable by its owner alone, is ever loaded.
  if (!sidecar::verify_component(file, kLibraryIdentifier)) return std::nullopt;
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
  void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  ::dlerror();
  void* symbol = ::dlsym(handle, std::string(kEntryPoint).c_str());
  // A null from dlsym doesn't by itself mean a failed lookup, so the error state, cleared just
  // before the call, decides.
  if (::dlerror() != nullptr) {
    ::dlclose(handle);
    return std::nullopt;
  }
  if (!symbol) return std::nullopt;
  return LibraryBinding{handle, reinterpret_cast<EntryPoint>(symbol)};
}

std::string request_text(std::string_view action, bool active, bool chinese) {
  nlohmann::ordered_json request;
  request["action"] = action;
  request["active"] = active;
  request["chinese"] = chinese;
  return request.dump();
}

std::optional<std::pair<WatermarkStatus, std::vector<Camera>>> read_reply(std::string_view reply) {
  auto parsed = base::json::parse(reply);  // duplicates and trailing text refused
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& view = *parsed;
  for (const auto& [key, value] : view.items()) {
    // An unknown member refuses the whole reply, so the library can't add one before this reader
    // knows it.
    if (key != "status" && key != "cameras") return std::nullopt;
  }
  const auto status_member = view.find("status");
  if (status_member == view.end() || !status_member->is_string()) return std::nullopt;
  const auto status = status_from_name(status_member->get<std::string>());
  if (!status) return std::nullopt;
  std::vector<Camera> cameras;
  // The list may be left out: {"status":"ready"} reads as ready with no cameras.
  if (const auto listed = view.find("cameras"); listed != view.end()) {
    if (!listed->is_array()) return std::nullopt;
    for (const auto& entry : *listed) {
      // Exactly three members, together with the three lookups below, leaves no room for an extra
      // one. One bad entry refuses the whole reply, not just that camera.
      if (!entry.is_object() || entry.size() != 3) return std::nullopt;
      const auto id = entry.find("id");
      const auto name = entry.find("name");
      const auto in_use = entry.find("inUse");
      if (id == entry.end() || name == entry.end() || in_use == entry.end()) return std::nullopt;
      if (!id->is_string() || !name->is_string() || !in_use->is_boolean()) return std::nullopt;
      cameras.push_back(Camera{id->get<std::string>(), name->get<std::string>(), in_use->get<bool>()});
    }
  }
  return std::make_pair(*status, std::move(cameras));
}

std::pair<WatermarkStatus, std::vector<Camera>> call_library(const std::optional<LibraryBinding>& binding,
                                                             std::string_view action, bool active,
                                                             bool chinese) {
  // Kept apart from unavailable, so the page can tell a library that was never bound from one
  // whose call failed.
  if (!binding) return {WatermarkStatus::package_unavailable, {}};
  const std::string request = request_text(action, active, chinese);
  if (request.find('\0') != std::string::npos) return {WatermarkStatus::unavailable, {}};
  const auto buffer = std::make_unique<char[]>(kReplyCapacity);  // zero-filled
  const std::intptr_t result =
      binding->entry(request.c_str(), buffer.get(), static_cast<std::intptr_t>(kReplyCapacity));
  // The unsigned cast lets one upper bound catch negative results too: -1 becomes the largest
  // value and is refused. Zero is refused as well, while 16384, a completely full buffer, is
  // accepted.
  const auto length = static_cast<std::uintptr_t>(result);
  if (length < 1 || length > kReplyCapacity) return {WatermarkStatus::unavailable, {}};
  // The returned length bounds the text, so the reply needs no terminating zero.
  auto reply = read_reply(std::string_view(buffer.get(), length));
  if (!reply) return {WatermarkStatus::unavailable, {}};
  return std::move(*reply);
}

}  // namespace corvalune::watermark
