/*
 * Each embed command is answered inside the sink call itself, with one 768-number vector per list
 * of token ids, all joined in one flat array in the order of the lists.
 */
#include "support/embedding_answers.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "search/embedding/embed.h"

namespace corvalune::testing {

void answer_embeddings(search::embedding::Embedder& embedder) {
  embedder.set_command_sink([&embedder](const std::string& text) -> Result<void> {
    const auto command = nlohmann::json::parse(text);
    if (command.at("command") != "embed") return ok();
    std::vector<float> floats;
    for (const auto& ids : command.at("token_ids")) {
      std::uint64_t sum = 0;
      for (const auto& id : ids) sum += id.get<std::uint64_t>();
      std::vector<float> vector(768, 0.0f);
      // Ids 500 and 300 sum to 800, so index 32 is set.
      vector[sum % 768] = 1.0f;
      floats.insert(floats.end(), vector.begin(), vector.end());
    }
    embedder.answer(command.at("id").get<std::string>(), std::move(floats));
    return ok();
  });
}

void refuse_embeddings(search::embedding::Embedder& embedder) {
  embedder.set_command_sink({});
}

}  // namespace corvalune::testing
