// The watermark library's reply: the input is what the library wrote into the application's buffer, read
// strictly. A reply accepted names a known status and cameras each with an id, a name and whether it is
// in use; written again in the library's own form it reads back as the same reply.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "watermark/library.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_watermark_reply {

namespace wm = corvalune::watermark;

std::string written(wm::WatermarkStatus status, const std::vector<wm::Camera>& cameras) {
  nlohmann::ordered_json reply;
  reply["status"] = wm::status_name(status);
  reply["cameras"] = nlohmann::ordered_json::array();
  for (const wm::Camera& camera : cameras)
    reply["cameras"].push_back({{"id", camera.id}, {"name", camera.name}, {"inUse", camera.in_use}});
  return reply.dump();
}

}  // namespace fuzz_watermark_reply

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_watermark_reply;
  // The application reads at most its buffer's capacity.
  if (size > wm::kReplyCapacity) return 0;
  const auto reply = wm::read_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  const auto& [status, cameras] = *reply;
  if (wm::status_from_name(wm::status_name(status)) != status) __builtin_trap();
  const auto again = wm::read_reply(written(status, cameras));
  if (!again || again->first != status || again->second != cameras) __builtin_trap();
  return 0;
}
