#pragma once
// A Discover model client that answers each request with the next reply of a fuzz input's script, and
// fails once the script has run out.

#include <string>
#include <string_view>

#include "discover/model/model_client.h"
#include "fuzz/reply_script.h"

namespace corvalune::fuzz {

class ScriptModelClient final : public discover::StageClient {
 public:
  explicit ScriptModelClient(std::string_view script) : script_(script) {}
  discover::StageOutcome complete_with_start_check(const std::string&, discover::StagePrompt,
                                                   const discover::TextCallback&,
                                                   const discover::StartCheck&) override {
    const auto reply = script_.next();
    return reply ? discover::StageOutcome::reply(std::string(*reply))
                 : discover::StageOutcome::failed("no more replies");
  }
  void cancel(const std::string&) override {}

 private:
  ReplyScript script_;
};

}  // namespace corvalune::fuzz
