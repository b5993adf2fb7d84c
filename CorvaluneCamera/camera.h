#pragma once
// The virtual cameras: one per physical camera, publishing its frames rescaled to 1280 × 720 with the
// watermark drawn in while the camera's last pulse is active.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Shared/pulse.h"
#include "devices.h"

namespace corvalune::camera {

inline constexpr std::string_view kCameraErrorText = "The selected camera is unavailable.";
inline constexpr std::string_view kModel = "Corvalune Watermark";
inline constexpr std::string_view kManufacturer = "Pelmar";
inline constexpr std::string_view kStreamName = "Corvalune";
inline constexpr int kOutputWidth = 1280;
inline constexpr int kOutputHeight = 720;

using Uuid = std::array<std::uint8_t, 16>;
// The first 16 bytes of the SHA-256 of the text: the same text always gives the same identifier.
Uuid stable_id(std::string_view text);
std::string uuid_text(const Uuid& id);

// The host uptime clock, replaceable by tests.
using Clock = std::function<std::uint64_t()>;

class CameraSource {
 public:
  CameraSource(PhysicalCamera physical, CameraBackend& backend, Clock clock);
  ~CameraSource();
  CameraSource(const CameraSource&) = delete;
  CameraSource& operator=(const CameraSource&) = delete;

  const PhysicalCamera& physical() const { return physical_; }
  const std::string& device_uid() const { return uid_; }
  const std::string& device_name() const { return name_; }
  const Uuid& device_id() const { return device_id_; }
  const Uuid& stream_id() const { return stream_id_; }

  // The pulse property: the stored pulse's text, or "{}" before any.
  std::string pulse_property() const;
  // Stores a decoded pulse; false (the stored pulse unchanged) for a text that does not decode.
  bool set_pulse_property(std::string_view text);

  // Stream clients: the first start opens the physical camera and the frame thread, the last stop closes
  // them. Start fails with the reason when the camera or its output cannot be opened.
  bool start_stream(std::string& error);
  void stop_stream();
  void disconnect();
  int clients() const;
  // Whether some program reads the camera: a reader of its output where the backend sees them (a
  // published loopback device streams for nobody in particular), else a started stream client.
  bool in_use() const;

  // One physical frame through the pipeline: paced to 30 fps, fitted into 1280 × 720 over black, marked
  // while the pulse is active. The output frame, or nothing when the frame is dropped.
  std::optional<camera_shared::Frame> process(const CapturedFrame& captured);
  void reset_pacing() { last_presentation_.reset(); }

 private:
  void run_frames(std::stop_token stop, std::unique_ptr<CaptureSource> source);

  PhysicalCamera physical_;
  CameraBackend& backend_;
  Clock clock_;
  std::string uid_;
  std::string name_;
  Uuid device_id_{};
  Uuid stream_id_{};

  mutable std::mutex pulse_lock_;
  std::optional<camera_shared::Pulse> pulse_;

  mutable std::mutex stream_lock_;  // clients_, sink_, frames_
  int clients_ = 0;
  std::unique_ptr<FrameSink> sink_;
  std::jthread frames_;
  std::optional<double> last_presentation_;  // touched only by the frame thread (or tests calling process)
};

// Tracks the physical cameras and publishes one CameraSource for each.
class CameraProvider {
 public:
  CameraProvider(std::unique_ptr<CameraBackend> backend, Clock clock);
  // Publishes new cameras and withdraws vanished ones.
  void reload();
  // The published cameras by device UID; the pointer stays valid until the next reload.
  std::shared_ptr<CameraSource> find(std::string_view device_uid);
  std::vector<std::shared_ptr<CameraSource>> cameras();
  CameraBackend& backend() { return *backend_; }

 private:
  std::unique_ptr<CameraBackend> backend_;
  Clock clock_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<CameraSource>> cameras_;  // by physical unique id
  std::vector<std::string> order_;
};

}  // namespace corvalune::camera
