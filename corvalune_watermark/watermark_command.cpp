// The library's whole outside surface: corvalune_watermark_command, JSON in, JSON out.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include <dlfcn.h>

#include "manager.h"

namespace corvalune::watermark_library {
namespace {

// Requests of 1024 bytes or more are refused.
constexpr std::size_t kMaxRequestBytes = 1024;

}  // namespace
}  // namespace corvalune::watermark_library

extern "C" __attribute__((visibility("default"))) std::intptr_t corvalune_watermark_command(
    const char* request, char* out, std::intptr_t capacity) {
  using namespace corvalune::watermark_library;
  if (!request || !out || capacity < 1) return 0;
  const void* nul = std::memchr(request, '\0', kMaxRequestBytes);
  if (!nul) return 0;
  const auto decoded = decode_request(
      std::string_view(request, static_cast<std::size_t>(static_cast<const char*>(nul) - request)));
  if (!decoded) return 0;

  // Commands never overlap: each sees the state the previous one left.
  static std::mutex lock;
  static std::unique_ptr<Manager> shared;
  std::string reply;
  {
    std::lock_guard held(lock);
    if (!shared) {
      Dl_info info{};
      std::filesystem::path self;
      if (::dladdr(reinterpret_cast<void*>(&corvalune_watermark_command), &info) != 0 && info.dli_fname) {
        self = info.dli_fname;
      }
      shared = std::make_unique<Manager>(Places::from_environment(self));
    }
    reply = encode_view(shared->command(*decoded));
  }
  const auto length = static_cast<std::intptr_t>(reply.size());
  if (capacity >= length) std::memcpy(out, reply.data(), reply.size());
  return length;
}
