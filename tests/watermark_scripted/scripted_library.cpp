// A scripted stand-in for libcorvalune_watermark.so, for the application's tests: each call appends its
// request to $CORVALUNE_SCRIPTED_WATERMARK/requests and answers the bytes of .../reply, with the length in
// .../length when that file exists (to return a length the reply does not have).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

extern "C" __attribute__((visibility("default"))) std::intptr_t corvalune_watermark_command(
    const char* request, char* out, std::intptr_t capacity) {
  const char* folder = std::getenv("CORVALUNE_SCRIPTED_WATERMARK");
  if (!folder || !request || !out) return 0;
  const std::string base(folder);
  std::ofstream(base + "/requests", std::ios::app) << request << "\n";
  std::ifstream in(base + "/reply", std::ios::binary);
  const std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto length = static_cast<std::intptr_t>(reply.size());
  if (std::ifstream given(base + "/length"); given) given >> length;
  if (capacity >= static_cast<std::intptr_t>(reply.size())) std::memcpy(out, reply.data(), reply.size());
  return length;
}
