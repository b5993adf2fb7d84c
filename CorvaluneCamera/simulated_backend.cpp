/*
 * Simulates cameras and their outputs with a folder: the camera list is read from it, and output
 * frames are written into it as raw pixels. The backend keeps only the folder's path, and both
 * discovery and opening read the list again, so an edited list counts from the next call. An
 * opened source draws its pattern once and then hands out paced copies of it. Sources and sinks
 * hold their own data and never refer back to the backend.
 */
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "devices.h"

namespace corvalune::camera {
namespace {

struct SimulatedCamera {
  PhysicalCamera camera;
  int width = 640;
  int height = 480;
};

class SimulatedSource : public CaptureSource {
 public:
  SimulatedSource(int width, int height) : pattern_(simulated_pattern(width, height)) {}
  std::optional<CapturedFrame> next() override {
    // Paced like a 30 fps camera.
    std::this_thread::sleep_until(due_);
    // The due time moves by a fixed step, not from the current time, so the caller's own work
    // between frames doesn't slow the rate. A caller that has fallen behind gets frames without a
    // wait until the schedule is caught up.
    due_ += std::chrono::microseconds(33'334);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return CapturedFrame{pattern_, seconds};
  }

 private:
  camera_shared::Frame pattern_;
  std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now();
};

class FileSink : public FrameSink {
 public:
  explicit FileSink(std::filesystem::path path) : path_(std::move(path)) {}
  bool write(const camera_shared::Frame& frame) override {
    std::filesystem::path partial = path_;
    partial += ".partial";
    {
      // The inner block closes the stream before the rename, so the bytes still buffered reach the
      // file before it gets its final name.
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(frame.pixels.data()),
                static_cast<std::streamsize>(frame.pixels.size()));
      if (!out) return false;
    }
    std::error_code error;
    // Both names lie in the same folder, so the rename swaps the file in one step: a reader opens
    // either the previous frame or the new one, never half of one.
    std::filesystem::rename(partial, path_, error);
    return !error;
  }

 private:
  std::filesystem::path path_;
};

class SimulatedBackend : public CameraBackend {
 public:
  explicit SimulatedBackend(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::vector<PhysicalCamera> discover() override {
    std::vector<PhysicalCamera> found;
    for (const auto& camera : list()) found.push_back(camera.camera);
    return found;
  }
  std::unique_ptr<CaptureSource> open(const PhysicalCamera& camera, std::string& error) override {
    for (const auto& known : list()) {
      if (known.camera.unique_id == camera.unique_id) {
        return std::make_unique<SimulatedSource>(known.width, known.height);
      }
    }
    error = "no such simulated camera";
    return nullptr;
  }
  std::unique_ptr<FrameSink> open_output(const PhysicalCamera& camera) override {
    return std::make_unique<FileSink>(simulated_output_path(folder_, camera.unique_id));
  }
  bool has_output(const PhysicalCamera&) override { return true; }
  bool streams_when_published() const override { return false; }
  // A simulated camera is read by the clients that started its stream.
  std::optional<std::size_t> readers(const PhysicalCamera&) override { return std::nullopt; }

 private:
  std::vector<SimulatedCamera> list() const {
    std::ifstream in(folder_ / "cameras.json");
    if (!in) return {SimulatedCamera{{"simulated-0", "Simulated Camera", false}, 640, 480}};
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // array: a broken list gives no cameras, while an absent one gives the default camera.
    const nlohmann::json listed = nlohmann::json::parse(in, nullptr, false);
    std::vector<SimulatedCamera> cameras;
    if (!listed.is_array()) return cameras;
    for (const auto& entry : listed) {
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
      SimulatedCamera camera;
      camera.camera.unique_id = entry["id"].get<std::string>();
      camera.camera.name = entry.value("name", camera.camera.unique_id);
      camera.camera.is_virtual = entry.value("virtual", false);
      // A listed size of 0 or less becomes 1, so the pattern has at least one pixel.
      camera.width = std::max(1, entry.value("width", 640));
      camera.height = std::max(1, entry.value("height", 480));
      cameras.push_back(std::move(camera));
    }
    return cameras;
  }

  std::filesystem::path folder_;
};

}  // namespace

camera_shared::Frame simulated_pattern(int width, int height) {
  camera_shared::Frame frame = camera_shared::Frame::bgra(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = &frame.pixels[static_cast<std::size_t>(y) * frame.stride + x * 4];
      // Blue follows the column and green the row, both wrapping at 256: the pixel at x 300, y 10
      // gets 44, 10, 160, 255.
      pixel[0] = static_cast<std::uint8_t>(x % 256);
      pixel[1] = static_cast<std::uint8_t>(y % 256);
      pixel[2] = 160;
      pixel[3] = 255;
    }
  }
  return frame;
}

// Every byte other than an ASCII letter, digit or hyphen becomes an underscore, so an id cannot
// lead to another folder: "cam/1.a" gives "cam_1_a.bgra".
std::filesystem::path simulated_output_path(const std::filesystem::path& folder,
                                            const std::string& unique_id) {
  std::string name;
  for (char c : unique_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name += plain ? c : '_';
  }
  return folder / (name + ".bgra");
}

std::unique_ptr<CameraBackend> make_simulated_backend(const std::filesystem::path& folder) {
  return std::make_unique<SimulatedBackend>(folder);
}

}  // namespace corvalune::camera
