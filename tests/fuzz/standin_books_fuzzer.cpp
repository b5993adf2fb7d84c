// The capture-service stand-in's two readers of files that tests and demos hand it: each input is read
// as a scenario (JSON lines) and as a reply book (one JSON object), and what they accept is used the way
// the stand-in uses it: every reply is matched, every embedding answer is looked up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture_service/reply_book.h"
#include "capture_service/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace standin = corvalune::capture_standin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)standin::parse_scenario(text, "fuzz.jsonl");
  auto book = standin::parse_reply_book(text);
  if (!book) return 0;
  if (book->llm) {
    for (const auto& reply : book->llm->replies) (void)reply.matches("summary", "You are", "the meeting");
  }
  if (book->embed && book->embed->dimensions <= 4096) {
    const std::vector<std::uint64_t> ids = {1, 2, 3};
    (void)standin::encode_vectors({book->embed->vector_for(ids)});
    for (const auto& fixed : book->embed->vectors) (void)book->embed->vector_for(fixed.token_ids);
  }
  return 0;
}
