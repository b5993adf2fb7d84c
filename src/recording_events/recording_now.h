#pragma once
// Whether a recording is being captured now, as the capture service's state says: what a module that
// follows recordings without reaching the capture service (the summaries' backlog gives way to it, the
// camera watermark shows it) takes among the shared services. The capture service provides it.

#include <functional>
#include <utility>

namespace corvalune::recording_events {

class RecordingNow {
 public:
  explicit RecordingNow(std::function<bool()> listening) : listening_(std::move(listening)) {}
  bool listening() const { return listening_(); }

 private:
  std::function<bool()> listening_;
};

}  // namespace corvalune::recording_events
