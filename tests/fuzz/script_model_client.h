#pragma once
// A Discover model client that answers each request with the next reply of a fuzz input's script, and
// fails once the script has run out.

#include <string>
#include <string_view>

#include "discover/model/model_client.h"
#include "fuzz/reply_script.h"

namespace corvalune::fuzz {

class ScriptModelClient final : public discover::ModelClient {
 public:
  explicit ScriptModelClient(std::string_view script) : script_(script) {}
  discover::ModelOutcome complete_with_start_check(const std::string&, discover::CompletionRequest,
                                                   const discover::TextCallback&,
                                                   const discover::StartCheck&) override {
    const auto reply = script_.next();
    return reply ? discover::ModelOutcome::reply(std::string(*reply))
                 : discover::ModelOutcome::failed("no more replies");
  }
  void cancel(const std::string&) override {}

 private:
  ReplyScript script_;
};

}  // namespace corvalune::fuzz
