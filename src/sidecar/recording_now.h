#pragma once
// Whether a recording is being captured now, as the capture service's state says: what a module that
// follows recordings without following the capture service asks for among the shared services.

#include <functional>
#include <utility>

namespace corvalune::sidecar {

class RecordingNow {
 public:
  explicit RecordingNow(std::function<bool()> listening) : listening_(std::move(listening)) {}
  bool listening() const { return listening_(); }

 private:
  std::function<bool()> listening_;
};

}  // namespace corvalune::sidecar
