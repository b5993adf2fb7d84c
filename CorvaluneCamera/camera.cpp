/*
 * Keeps one virtual camera per physical one and runs its frames through scaling and marking.
 * reload matches the published set to what the backend discovers. The first start_stream on a
 * source opens the output and the capture and starts a thread that loops over capture, process and
 * write. Control calls come from other threads: pulse_lock_ guards the pulse, stream_lock_ the
 * client count, sink and thread handle, and the provider's lock_ its map and order.
 */
#include "camera.h"

#include <algorithm>
#include <cstdio>

#include <cairo.h>
#include <openssl/sha.h>
#include <pthread.h>

namespace corvalune::camera {

using camera_shared::Frame;
using camera_shared::Pulse;

Uuid stable_id(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  Uuid id{};
  std::copy_n(digest, id.size(), id.begin());
  return id;
}

std::string uuid_text(const Uuid& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 15];
  }
  return text;
}

CameraSource::CameraSource(PhysicalCamera physical, CameraBackend& backend, Clock clock)
    : physical_(std::move(physical)), backend_(backend), clock_(std::move(clock)) {
  uid_ = std::string(camera_shared::kCameraPrefix) + physical_.unique_id;
  name_ = physical_.name + " \u2014 Corvalune";
  device_id_ = stable_id(uid_);
  // The suffix gives the stream an identifier different from the device's, while both stay the
  // same across restarts for the same physical id.
  stream_id_ = stable_id(uid_ + ":video");
}

CameraSource::~CameraSource() {
  disconnect();
}

std::string CameraSource::pulse_property() const {
  std::lock_guard lock(pulse_lock_);
  return pulse_ ? pulse_->json() : "{}";
}

bool CameraSource::set_pulse_property(std::string_view text) {
  // Decoded before the lock is taken, so the frame thread never waits on parsing.
  auto pulse = Pulse::decode(text);
  if (!pulse) return false;
  std::lock_guard lock(pulse_lock_);
  pulse_ = *pulse;
  return true;
}

int CameraSource::clients() const {
  std::lock_guard lock(stream_lock_);
  return clients_;
}

bool CameraSource::in_use() const {
  // An empty result means the backend cannot tell, which differs from a count of zero: zero
  // readers is reported as not in use even while a stream client is started.
  if (const auto readers = backend_.readers(physical_)) return *readers > 0;
  return clients() > 0;
}

bool CameraSource::start_stream(std::string& error) {
  std::lock_guard lock(stream_lock_);
  if (clients_ >= 1) {
    ++clients_;
    return true;
  }
  // The output is opened first but kept in a local until the capture opens too. If the capture
  // fails, the sink is released on return and the members stay unchanged, so a later start can try
  // again.
  auto sink = backend_.open_output(physical_);
  if (!sink) {
    error = std::string(kCameraErrorText);
    return false;
  }
  auto source = backend_.open(physical_, error);
  if (!source) return false;
  sink_ = std::move(sink);
  last_presentation_.reset();
  // The thread owns the capture source, which is therefore destroyed when the thread's function
  // ends.
  frames_ = std::jthread([this, source = std::move(source)](std::stop_token stop) mutable {
    const std::string thread_name = "camera frames";
    pthread_setname_np(pthread_self(), thread_name.c_str());
    run_frames(stop, std::move(source));
  });
  clients_ = 1;
  return true;
}

void CameraSource::stop_stream() {
  std::jthread ending;
  {
    std::lock_guard lock(stream_lock_);
    // From three clients this leaves two and returns. From one, or from a surplus stop at zero,
    // the count ends at zero and the shutdown below runs; with no thread to join it has no effect.
    const int remaining = clients_ - 1;
    clients_ = std::max(remaining, 0);
    if (remaining > 0) return;
    ending = std::move(frames_);
  }
  // Joined outside the lock: the frame thread takes it to write.
  ending = std::jthread();
  std::lock_guard lock(stream_lock_);
  // Another start may have taken the lock during the join. The count is then above zero and sink_
  // belongs to the new stream, so it must stay.
  if (clients_ == 0) sink_.reset();
}

// Ends the stream whatever the client count, for a withdrawn camera and for destruction.
void CameraSource::disconnect() {
  std::jthread ending;
  {
    std::lock_guard lock(stream_lock_);
    clients_ = 0;
    ending = std::move(frames_);
  }
  // Assigning an empty jthread requests a stop and joins the old thread, so that thread no longer
  // uses this object afterwards.
  ending = std::jthread();
  std::lock_guard lock(stream_lock_);
  sink_.reset();
}

void CameraSource::run_frames(std::stop_token stop, std::unique_ptr<CaptureSource> source) {
  while (!stop.stop_requested()) {
    auto captured = source->next();
    // An empty result goes back to the stop check, so a source without frames does not end the
    // loop.
    if (!captured) continue;
    auto output = process(*captured);
    if (!output) continue;
    // Taken after the scaling and drawing, so control calls wait at most for a write. The sink may
    // already be gone.
    std::lock_guard lock(stream_lock_);
    if (sink_) sink_->write(*output);
  }
}

std::optional<Frame> CameraSource::process(const CapturedFrame& captured) {
  const Frame& in = captured.frame;
  const double t = captured.presentation_seconds;
  // At most 30 frames a second, with 3 % allowance for jitter.
  if (last_presentation_ && t - *last_presentation_ < 0.97 / 30.0) return std::nullopt;
  // The threshold is about 32.3 ms. A 60 fps source has its frame at 16.7 ms dropped and the one
  // at 33.3 ms kept. The time is stored before the format check, so an unusable frame still takes
  // its slot.
  last_presentation_ = t;
  if (in.width <= 0 || in.height <= 0 || in.format != camera_shared::kFormatBgra) return std::nullopt;

  Frame out = Frame::bgra(kOutputWidth, kOutputHeight);
  cairo_surface_t* target = cairo_image_surface_create_for_data(out.pixels.data(), CAIRO_FORMAT_ARGB32,
                                                                out.width, out.height, out.stride);
  // The camera's fourth byte means nothing: read as opaque.
  cairo_surface_t* picture = cairo_image_surface_create_for_data(
      const_cast<std::uint8_t*>(in.pixels.data()), CAIRO_FORMAT_RGB24, in.width, in.height, in.stride);
  cairo_t* cr = cairo_create(target);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  // Fitted without cropping, centred: bars where the aspect ratio differs.
  const double s =
      std::min(static_cast<double>(kOutputWidth) / in.width, static_cast<double>(kOutputHeight) / in.height);
  // Translated before scaling, so the offsets are output pixels: a 640 × 480 frame gets s = 1.5,
  // becomes 960 × 720 and starts 160 pixels from the left.
  cairo_translate(cr, (kOutputWidth - in.width * s) / 2, (kOutputHeight - in.height * s) / 2);
  cairo_scale(cr, s, s);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_rectangle(cr, 0, 0, in.width, in.height);
  cairo_fill(cr);
  const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_destroy(picture);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  if (!drawn) return std::nullopt;

  std::optional<Pulse> pulse;
  {
    // Copied out so that setting a pulse does not wait for the drawing.
    std::lock_guard lock(pulse_lock_);
    pulse = pulse_;
  }
  // While a pulse is active no frame leaves without the mark.
  if (pulse && pulse->is_active(clock_()) && !camera_shared::draw_watermark(out, pulse->chinese)) {
    return std::nullopt;
  }
  return out;
}

CameraProvider::CameraProvider(std::unique_ptr<CameraBackend> backend, Clock clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

void CameraProvider::reload() {
  std::vector<PhysicalCamera> kept;
  for (auto& camera : backend_->discover()) {
    // Leaves out the cameras published here, which would otherwise be captured and published
    // again.
    if (camera.unique_id.starts_with(camera_shared::kCameraPrefix) || camera.is_virtual) continue;
    kept.push_back(std::move(camera));
  }
  std::vector<std::shared_ptr<CameraSource>> withdrawn;
  std::vector<std::shared_ptr<CameraSource>> published;
  {
    std::lock_guard lock(lock_);
    for (auto it = cameras_.begin(); it != cameras_.end();) {
      const bool present = std::any_of(kept.begin(), kept.end(),
                                       [&](const PhysicalCamera& c) { return c.unique_id == it->first; });
      if (present) {
        ++it;
      } else {
        // Keeps the source alive past the erase, so that it can be disconnected after lock_ is
        // released.
        withdrawn.push_back(it->second);
        order_.erase(std::remove(order_.begin(), order_.end(), it->first), order_.end());
        it = cameras_.erase(it);
      }
    }
    for (const auto& camera : kept) {
      // A camera already published keeps its source, and with it the pulse and the running stream.
      if (cameras_.contains(camera.unique_id)) continue;
      // The source holds a reference to the backend, which must outlive it. For sources in the map
      // the member order ensures this, since backend_ is destroyed last.
      auto source = std::make_shared<CameraSource>(camera, *backend_, clock_);
      cameras_.emplace(camera.unique_id, source);
      order_.push_back(camera.unique_id);
      published.push_back(source);
    }
  }
  // Disconnecting joins a frame thread, so it runs without lock_ and lookups are not held up.
  for (auto& camera : withdrawn) camera->disconnect();
  if (backend_->streams_when_published()) {
    for (auto& camera : published) {
      std::string error;
      // This start counts as a client, so a later client's stop does not end the stream. A failure
      // is logged and the camera stays listed.
      if (!camera->start_stream(error)) {
        std::fprintf(stderr, "Corvalune camera could not publish a device: %s\n", error.c_str());
      }
    }
  }
}

std::shared_ptr<CameraSource> CameraProvider::find(std::string_view device_uid) {
  std::lock_guard lock(lock_);
  // The map is keyed by the physical id, so a device UID has to be searched for.
  for (const auto& [id, camera] : cameras_) {
    if (camera->device_uid() == device_uid) return camera;
  }
  return nullptr;
}

std::vector<std::shared_ptr<CameraSource>> CameraProvider::cameras() {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<CameraSource>> listed;
  for (const auto& id : order_) listed.push_back(cameras_.at(id));
  return listed;
}

}  // namespace corvalune::camera
