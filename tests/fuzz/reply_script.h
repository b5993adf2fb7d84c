#pragma once
// The model's side of a fuzz input: the input cut at every "\n--\n", one reply for each request in turn.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::fuzz {

class ReplyScript {
 public:
  explicit ReplyScript(std::string_view script) {
    constexpr std::string_view kSeparator = "\n--\n";
    while (true) {
      const auto at = script.find(kSeparator);
      replies_.emplace_back(script.substr(0, at));
      if (at == std::string_view::npos) break;
      script.remove_prefix(at + kSeparator.size());
    }
  }

  // The next reply; none once the script has run out.
  std::optional<std::string_view> next() {
    if (next_ >= replies_.size()) return std::nullopt;
    return replies_[next_++];
  }

 private:
  std::vector<std::string> replies_;
  std::size_t next_ = 0;
};

}  // namespace corvalune::fuzz
