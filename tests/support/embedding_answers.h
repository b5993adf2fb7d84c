#pragma once
// The capture service's embedding answered in process, for tests and benchmarks that run the search
// index without the capture service.

namespace corvalune::search::embedding {
class Embedder;
}

namespace corvalune::testing {

// Answers every embed command of `embedder` with a unit vector chosen by the token ids, or refuses them all.
void answer_embeddings(search::embedding::Embedder& embedder);
void refuse_embeddings(search::embedding::Embedder& embedder);  // no capture service: the sink is removed

}  // namespace corvalune::testing
