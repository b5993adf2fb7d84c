#pragma once
// Where frames come from and go to. Physical cameras are V4L2 capture devices, republished on
// v4l2loopback output devices; the simulator stands behind the same interfaces wherever no device exists
// (and in tests), producing a fixed test pattern and writing each output frame to a file.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/drawing.h"

namespace corvalune::camera {

struct PhysicalCamera {
  std::string unique_id;
  std::string name;
  bool is_virtual = false;  // a loopback or other virtual device: never republished
};

struct CapturedFrame {
  camera_shared::Frame frame;  // BGRA
  double presentation_seconds = 0;
};

// An open physical camera delivering frames; `next` blocks for at most about one frame period and
// gives nothing when no frame came.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual std::optional<CapturedFrame> next() = 0;
};

// Where a virtual camera's frames go.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool write(const camera_shared::Frame& frame) = 0;
};

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  virtual std::vector<PhysicalCamera> discover() = 0;
  // Opens the camera for capture; the error's text on failure.
  virtual std::unique_ptr<CaptureSource> open(const PhysicalCamera& camera, std::string& error) = 0;
  // The virtual output for the camera, or null when none exists (no loopback device for it).
  virtual std::unique_ptr<FrameSink> open_output(const PhysicalCamera& camera) = 0;
  // Whether a virtual output device exists for the camera.
  virtual bool has_output(const PhysicalCamera& camera) = 0;
  // Whether the backend streams on its own (a real output streams whenever published, for whoever opens
  // the loopback device); the simulator streams only while a client asked for it.
  virtual bool streams_when_published() const = 0;
  // How many programs read the camera's virtual output, where the backend can see them; none where only
  // the stream's own clients tell.
  virtual std::optional<std::size_t> readers(const PhysicalCamera& camera) = 0;
};

// The processes under `proc_root` (a /proc) owned by `uid` that hold `device` open, `self` excepted: each
// process counts once, whatever number of descriptors it holds. Processes that vanish or whose
// descriptors cannot be read are not counted.
std::size_t count_device_readers(const std::filesystem::path& proc_root, const std::filesystem::path& device,
                                 long self, unsigned uid);

// V4L2 capture devices under /dev/video*, each paired with a v4l2loopback output device in order.
std::unique_ptr<CameraBackend> make_v4l2_backend();
// Whether some /dev/video* is a capture device that is not a loopback device.
bool v4l2_capture_devices_exist();
// The loopback device that republishes the physical camera `unique_id` (empty when none).
std::string v4l2_loopback_for(const std::string& unique_id);

// The simulator: `folder`/cameras.json lists cameras ([{"id","name","width","height"}]; one 640 × 480
// camera when absent); output frames land in `folder`/<id>.bgra (1280 × 720 BGRA, replaced atomically).
std::unique_ptr<CameraBackend> make_simulated_backend(const std::filesystem::path& folder);
// The fixed pattern a simulated camera of this size shows.
camera_shared::Frame simulated_pattern(int width, int height);
// The file a simulated virtual camera writes its frames to.
std::filesystem::path simulated_output_path(const std::filesystem::path& folder,
                                            const std::string& unique_id);

}  // namespace corvalune::camera
