#pragma once
// Embeddings of framed texts, computed by the capture service, which runs the search embedding model.
//
// A caller hands over token-id lists (one per text, framed by the search core), the vector dimension and a
// time limit; the texts travel to the capture service in batches of at most 16 as `embed` commands and the
// answers, matched by request identifier, come back as one flat list of floats in input order.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvalune::search::embedding {

// One text's token ids as the search core framed them.
using TokenIds = std::vector<std::uint32_t>;

// Replaces the embedding model folder that requests name (published by the search index worker when it
// starts); an empty path withdraws it. While none is published, no embedding can be requested.
void publish_model_dir(std::filesystem::path model_dir);
std::optional<std::filesystem::path> published_model_dir();

// Writes one command object (compact JSON text) to the capture service: success or the error text.
using CommandSink = std::function<Result<void>(const std::string& command_json)>;
// Registers the sink (application set-up, after the capture service bridge is made); an empty one removes it.
void set_command_sink(CommandSink sink);
// Passes a command to the sink, or "The capture service is not running." when none is registered.
Result<void> send_command(const std::string& command_json);

// Texts × dimension floats: the floats of text i start at i × dimension.
Result<std::vector<float>> embed(const std::vector<TokenIds>& texts, std::uint64_t dimension,
                                 std::chrono::seconds limit);

}  // namespace corvalune::search::embedding
