// Real cameras: V4L2 capture devices read through memory-mapped streaming (YUYV or 32-bit BGR), and
// v4l2loopback output devices written with write(). Loopback devices are given to the physical cameras in
// the order both are found.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "devices.h"

namespace corvalune::camera {
namespace {

// Repeats a call that a signal interrupted; any other failure comes back as a negative result with
// errno still set for the caller.
int xioctl(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

struct DeviceInfo {
  std::string path;
  std::string card;
  std::string bus;
  bool capture = false;
  bool loopback = false;
};

// Nodes that cannot be opened or don't answer the capability query are left out, so a listing may
// be shorter than what /dev shows.
std::vector<DeviceInfo> list_devices() {
  std::vector<DeviceInfo> devices;
  std::error_code error;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    if (entry.path().filename().string().starts_with("video")) paths.push_back(entry.path());
  }
  // Directory order is unspecified, and the pairing of cameras with loopbacks rests on this order.
  // Sorting makes it repeatable while the nodes stay the same; it goes by text, so video10 comes
  // before video2.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability capability{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &capability) == 0) {
      DeviceInfo info;
      info.path = path.string();
      info.card = reinterpret_cast<const char*>(capability.card);
      info.bus = reinterpret_cast<const char*>(capability.bus_info);
      const std::string driver = reinterpret_cast<const char*>(capability.driver);
      // One physical device can have several nodes. `capabilities` covers the device as a whole
      // and `device_caps` just the node opened, so the latter is preferred where the driver fills
      // it in.
      const std::uint32_t caps =
          (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
      info.loopback = driver.find("loopback") != std::string::npos;
      // Streaming is required too, because frames are taken through mapped buffers and not with
      // read().
      info.capture = (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
      devices.push_back(std::move(info));
    }
    ::close(fd);
  }
  return devices;
}

// The colour arithmetic can leave the byte range: luma 255 with a blue difference of 127 gives
// 480, which must become 255 and not wrap to 224.
std::uint8_t clamp_byte(int value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// `open` must succeed before `next` is called. When `open` fails midway it leaves the descriptor
// and the mappings made so far in the fields, and the destructor releases them.
class V4l2Source : public CaptureSource {
 public:
  ~V4l2Source() override {
    if (fd_ >= 0) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // Streaming stops before the buffers are unmapped and the descriptor is closed, so the
      // driver is no longer filling them.
      xioctl(fd_, VIDIOC_STREAMOFF, &type);
      for (auto& [start, length] : buffers_) ::munmap(start, length);
      ::close(fd_);
    }
  }

  bool open(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return fail(error, std::strerror(errno));
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A device already delivering a format we read (a loopback device fed by its writer) keeps it.
    const bool usable =
        xioctl(fd_, VIDIOC_G_FMT, &format) == 0 &&
        (format.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV || format.fmt.pix.pixelformat == V4L2_PIX_FMT_BGR32);
    if (!usable) {
      format = v4l2_format{};
      format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      format.fmt.pix.width = 1280;
      format.fmt.pix.height = 720;
      format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
      format.fmt.pix.field = V4L2_FIELD_NONE;
      // The driver may adjust the requested size or pixel format and still report success. It
      // writes its choice back into `format`, which is why the fields below are taken from there
      // and the pixel format is checked again.
      if (xioctl(fd_, VIDIOC_S_FMT, &format) < 0) return fail(error, std::strerror(errno));
    }
    pixel_format_ = format.fmt.pix.pixelformat;
    if (pixel_format_ != V4L2_PIX_FMT_YUYV && pixel_format_ != V4L2_PIX_FMT_BGR32) {
      return fail(error, "unsupported pixel format");
    }
    width_ = static_cast<int>(format.fmt.pix.width);
    height_ = static_cast<int>(format.fmt.pix.height);
    // Rows can carry padding, so the driver's bytes per line are kept instead of being worked out
    // from the width.
    stride_ = static_cast<int>(format.fmt.pix.bytesperline);
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &request) < 0) return fail(error, std::strerror(errno));
    // The driver may grant another number of buffers than the four asked for and stores it in
    // `count`, so the loop follows that value.
    for (std::uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) < 0) return fail(error, std::strerror(errno));
      void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
      if (start == MAP_FAILED) return fail(error, std::strerror(errno));
      // Recorded before the buffer is queued, so that the destructor still unmaps it if queueing
      // fails.
      buffers_.emplace_back(start, buffer.length);
      // Buffers are handed to the driver before streaming starts, giving it somewhere to put the
      // first frames.
      if (xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) return fail(error, std::strerror(errno));
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return fail(error, std::strerror(errno));
    return true;
  }

  std::optional<CapturedFrame> next() override {
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout of 100 ms and a poll error both count as no frame; the caller can simply ask
    // again.
    if (::poll(&waiting, 1, 100) <= 0) return std::nullopt;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) return std::nullopt;
    CapturedFrame captured{
        camera_shared::Frame::bgra(width_, height_),
        static_cast<double>(buffer.timestamp.tv_sec) + static_cast<double>(buffer.timestamp.tv_usec) / 1e6};
    // The pixels are copied out before the buffer is queued again: from then on the driver may
    // overwrite it with a newer frame.
    convert(static_cast<const std::uint8_t*>(buffers_[buffer.index].first), captured.frame);
    xioctl(fd_, VIDIOC_QBUF, &buffer);
    return captured;
  }

 private:
  static bool fail(std::string& error, const char* text) {
    error = text;
    return false;
  }

  void convert(const std::uint8_t* in, camera_shared::Frame& out) const {
    for (int y = 0; y < height_; ++y) {
      const std::uint8_t* row = in + static_cast<std::size_t>(y) * stride_;
      std::uint8_t* target = &out.pixels[static_cast<std::size_t>(y) * out.stride];
      if (pixel_format_ == V4L2_PIX_FMT_BGR32) {
        for (int x = 0; x < width_; ++x) {
          // The fourth byte of this format carries no dependable alpha, so only blue, green and
          // red are copied and the pixel is made opaque.
          std::memcpy(target + x * 4, row + x * 4, 3);
          target[x * 4 + 3] = 255;
        }
        continue;
      }
      for (int x = 0; x < width_; ++x) {
        const int luma = row[x * 2];
        // In YUYV two neighbouring pixels share four bytes: Y0 U Y1 V. Clearing the lowest bit of
        // x finds the pair's start: for x = 5 luma is byte 10, U byte 9 and V byte 11.
        const int u = row[(x & ~1) * 2 + 1] - 128;
        const int v = row[(x & ~1) * 2 + 3] - 128;
        // The factors are fixed-point, scaled by 256: 359 stands for about 1.402. Luma 100 with u
        // = 0 and v = 100 gives blue 100, green 100 - 71 = 29 and red 100 + 140 = 240.
        target[x * 4 + 0] = clamp_byte(luma + ((454 * u) >> 8));
        target[x * 4 + 1] = clamp_byte(luma - ((88 * u + 183 * v) >> 8));
        target[x * 4 + 2] = clamp_byte(luma + ((359 * v) >> 8));
        target[x * 4 + 3] = 255;
      }
    }
  }

  int fd_ = -1;
  std::uint32_t pixel_format_ = 0;
  int width_ = 0, height_ = 0, stride_ = 0;
  // Start and length of each mapping, in the driver's index order, so a dequeued buffer's index
  // selects its memory directly.
  std::vector<std::pair<void*, std::size_t>> buffers_;
};

// Owns the descriptor, which must already have its output format set. A frame goes out in a single
// write, and a short write counts as failure; the rest is not sent later.
class LoopbackSink : public FrameSink {
 public:
  explicit LoopbackSink(int fd) : fd_(fd) {}
  ~LoopbackSink() override { ::close(fd_); }
  bool write(const camera_shared::Frame& frame) override {
    const ssize_t written = ::write(fd_, frame.pixels.data(), frame.pixels.size());
    return written == static_cast<ssize_t>(frame.pixels.size());
  }

 private:
  int fd_;
};

class V4l2Backend : public CameraBackend {
 public:
  std::vector<PhysicalCamera> discover() override {
    std::vector<PhysicalCamera> found;
    for (const auto& device : list_devices()) {
      // Loopbacks are reported as well, marked virtual; nodes that are neither, such as metadata
      // nodes, are dropped.
      if (!device.capture && !device.loopback) continue;
      // The bus address identifies a camera across restarts better than its node number.
      found.push_back(PhysicalCamera{device.bus.empty() ? device.path : device.bus + "@" + device.path,
                                     device.card, device.loopback});
    }
    return found;
  }
  std::unique_ptr<CaptureSource> open(const PhysicalCamera& camera, std::string& error) override {
    // The node's path is whatever follows the last "@". An id without one is the path itself:
    // rfind then gives npos, and adding 1 wraps to 0, so the whole id is taken.
    const std::string path = camera.unique_id.substr(camera.unique_id.rfind('@') + 1);
    auto source = std::make_unique<V4l2Source>();
    if (!source->open(path, error)) return nullptr;
    return source;
  }
  bool has_output(const PhysicalCamera& camera) override { return !output_path(camera).empty(); }
  std::unique_ptr<FrameSink> open_output(const PhysicalCamera& camera) override {
    const std::string path = output_path(camera);
    if (path.empty()) return nullptr;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // The size and layout must match the frames later passed to the sink, which does no scaling or
    // conversion: 1280 × 720 × 4 is 3,686,400 bytes per frame.
    format.fmt.pix.width = 1280;
    format.fmt.pix.height = 720;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR32;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = 1280 * 4;
    format.fmt.pix.sizeimage = 1280 * 720 * 4;
    // No sink owns the descriptor yet, so it has to be closed here on failure.
    if (xioctl(fd, VIDIOC_S_FMT, &format) < 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<LoopbackSink>(fd);
  }
  bool streams_when_published() const override { return true; }
  // The camera itself writes the loopback device; everyone else of this user holding it open reads it.
  std::optional<std::size_t> readers(const PhysicalCamera& camera) override {
    const std::string path = output_path(camera);
    // Without a paired loopback nobody can be reading, so the answer is a known zero and not
    // "cannot tell".
    if (path.empty()) return 0;
    return count_device_readers("/proc", path, ::getpid(), ::getuid());
  }

  // The loopback device paired with the camera: the n-th loopback for the n-th physical camera.
  static std::string output_path(const PhysicalCamera& camera) {
    // The devices are listed afresh at each call, so the pairing can shift when one appears or
    // goes. With cameras video0 and video2 and one loopback, video10, the first camera gets
    // video10 and the second gets nothing.
    std::vector<std::string> physical;
    std::vector<std::string> loopbacks;
    for (const auto& device : list_devices()) {
      if (device.loopback) {
        loopbacks.push_back(device.path);
      } else if (device.capture) {
        // This id must be built exactly as in `discover`, or the search below would not find the
        // camera.
        physical.push_back(device.bus.empty() ? device.path : device.bus + "@" + device.path);
      }
    }
    const auto at = std::find(physical.begin(), physical.end(), camera.unique_id);
    const auto index = static_cast<std::size_t>(at - physical.begin());
    // An empty path covers a camera that is gone, a loopback's own id, which is never in the
    // physical list, and a camera with no loopback left for it.
    if (at == physical.end() || index >= loopbacks.size()) return {};
    return loopbacks[index];
  }
};

}  // namespace

bool v4l2_capture_devices_exist() {
  const auto devices = list_devices();
  return std::any_of(devices.begin(), devices.end(),
                     [](const DeviceInfo& d) { return d.capture && !d.loopback; });
}

std::string v4l2_loopback_for(const std::string& unique_id) {
  // Only the id takes part in the pairing, so the name can stay empty.
  return V4l2Backend::output_path(PhysicalCamera{unique_id, {}, false});
}

std::unique_ptr<CameraBackend> make_v4l2_backend() {
  return std::make_unique<V4l2Backend>();
}

}  // namespace corvalune::camera
