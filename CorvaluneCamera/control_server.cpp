/*
 * Answers JSON requests, one per line, on a Unix socket in a folder private to the user. start
 * checks the folder, binds the socket and launches one thread; serve accepts connections on it and
 * handles them one after another. serve_connection settles once what the caller may do, splits the
 * bytes into lines and passes each to handle, which acts on the provider and returns the reply
 * text. Setting a pulse and quitting need the write permission; the other operations are open to
 * any process of the same user.
 */
#include "control_server.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Shared/channel.h"

namespace corvalune::camera {
namespace {

using Json = nlohmann::ordered_json;

std::string error_reply(std::string_view text) {
  return Json{{"error", text}}.dump();
}

// Bounds the bytes held for one connection, so a client that sends no newline cannot grow the
// buffer without end.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr int kPollMs = 200;  // how often the server looks at its stop

}  // namespace

ControlServer::ControlServer(CameraProvider& provider, std::filesystem::path trusted_library,
                             std::function<void()> on_quit)
    : provider_(provider), trusted_library_(std::move(trusted_library)), on_quit_(std::move(on_quit)) {}

ControlServer::~ControlServer() {
  // Stops and joins the thread first, because serve polls listener_ until it ends. Closed earlier,
  // the descriptor number could be reused under it.
  thread_ = std::jthread();
  if (listener_ >= 0) {
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
  }
}

bool ControlServer::start(const std::filesystem::path& socket, std::string& error) {
  socket_ = socket;
  // Created with mode 0700. If it already exists, mkdir fails and the check below decides whether
  // the existing folder will do.
  const auto folder = socket.parent_path();
  ::mkdir(folder.c_str(), 0700);
  struct stat info {};
  // A folder someone else owns or can write to could hold a socket of theirs.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    error = "the camera's runtime folder is not private";
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) {
    error = "socket path too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // bind refuses a path that exists, so a socket file left by an earlier run had to be unlinked
  // before this.
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Started last, so the thread sees a listening socket, and a failed start leaves no thread
  // behind.
  thread_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "camera control");
    serve(stop);
  });
  return true;
}

void ControlServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd waiting{listener_, POLLIN, 0};
    // A timeout or an interrupted wait leads back to the stop check, so an idle server notices a
    // stop within about 200 ms.
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Short of descriptors or memory, the connection stays queued and the socket readable: the server
      // rests as long as it takes to notice a stop, rather than spinning on it, and tries again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        ::poll(nullptr, 0, kPollMs);
      continue;
    }
    serve_connection(fd);
    ::close(fd);
  }
}

void ControlServer::serve_connection(int fd) {
  const auto peer = camera_shared::peer_of(fd);
  if (!peer || peer->uid != ::getuid()) return;  // another user: no answer at all
  // Decided once per connection from the files the peer has mapped at that moment. A library
  // loaded later counts from the next connection. Without a configured library nobody may write.
  const bool may_write =
      !trusted_library_.empty() && camera_shared::process_maps_file(peer->pid, trusted_library_);
  std::string pending;
  char buffer[4096];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    // Two seconds without data end the connection. As connections are served in turn, a silent
    // client would otherwise hold up the others.
    if (::poll(&waiting, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    if (pending.size() > kMaxLine) return;
    std::size_t end;
    // One read may bring several requests or part of one: complete lines are answered in order,
    // and the rest waits in pending for more bytes.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string reply = handle(std::string_view(pending).substr(0, end), may_write) + "\n";
      pending.erase(0, end + 1);
      // A partial send is treated as failure, since going on would put the next reply in the
      // middle of this one.
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
  }
}

std::string ControlServer::handle(std::string_view line, bool may_write) {
  // Malformed text gives a discarded value, which is not an object and so gets the error reply.
  // The contains test must precede the indexing, because indexing a const object needs an existing
  // key.
  const Json request = Json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    return error_reply(kCameraErrorText);
  }
  const std::string op = request["op"].get<std::string>();
  if (op == "devices") {
    Json devices = Json::array();
    for (const auto& camera : provider_.cameras()) {
      devices.push_back({{"uid", camera->device_uid()},
                         {"name", camera->device_name()},
                         {"running", camera->in_use() ? 1 : 0}});
    }
    Json physical = Json::array();
    // Asks the backend, not the published set, so a camera found since the last reload can appear
    // here before it has a device. The filter is the one reload applies.
    for (const auto& camera : provider_.backend().discover()) {
      if (camera.is_virtual || camera.unique_id.starts_with(camera_shared::kCameraPrefix)) continue;
      physical.push_back({{"id", camera.unique_id}, {"output", provider_.backend().has_output(camera)}});
    }
    return Json{{"devices", devices}, {"physical", physical}}.dump();
  }
  if (op == "provider") return Json{{"manufacturer", kManufacturer}}.dump();
  if (op == "quit") {
    if (!may_write) return error_reply(kCameraErrorText);
    // Runs on the server's own thread before the reply is sent, so the callback must not destroy
    // this server, which would make the thread join itself.
    if (on_quit_) on_quit_();
    return Json{{"ok", true}}.dump();
  }
  const std::string uid = request.value("uid", "");
  // The shared pointer keeps the camera alive for the rest of the request even if a reload
  // withdraws it meanwhile.
  auto camera = provider_.find(uid);
  if (!camera) return error_reply(kCameraErrorText);
  if (op == "get") {
    return Json{
        {"model", kModel}, {"transport", "virt"}, {camera_shared::kPulseProperty, camera->pulse_property()}}
        .dump();
  }
  if (op == "set") {
    const auto properties = request.find("properties");
    // A request that carries no pulse is acknowledged and changes nothing, whatever the caller's
    // permission.
    if (properties == request.end() || !properties->is_object()) return Json{{"ok", true}}.dump();
    const auto pulse = properties->find(std::string(camera_shared::kPulseProperty));
    if (pulse == properties->end() || !pulse->is_string()) return Json{{"ok", true}}.dump();
    // The permission is tested first, so a refused caller's text is not even decoded. Both
    // refusals give the same reply.
    if (!may_write || !camera->set_pulse_property(pulse->get<std::string>()))
      return error_reply(kCameraErrorText);
    return Json{{"ok", true}}.dump();
  }
  if (op == "stream") {
    return Json{{"name", kStreamName},
                {"id", uuid_text(camera->stream_id())},
                {"formatIndex", 0},
                {"frameDuration", {1, 30}}}
        .dump();
  }
  if (op == "setStream") {
    // One format, 1280 × 720 at 1/30 s: anything else is refused, and nothing is stored.
    if (const auto index = request.find("formatIndex"); index != request.end() && *index != 0) {
      return error_reply(kCameraErrorText);
    }
    if (const auto duration = request.find("frameDuration"); duration != request.end()) {
      // Compared as a ratio: [1, 30] and [2, 60] pass, [1, 60] fails, and the positive numerator
      // rules out [0, 0].
      const bool thirtieth = duration->is_array() && duration->size() == 2 &&
                             (*duration)[0].is_number_integer() && (*duration)[1].is_number_integer() &&
                             (*duration)[0].get<std::int64_t>() > 0 &&
                             (*duration)[0].get<std::int64_t>() * 30 == (*duration)[1].get<std::int64_t>();
      if (!thirtieth) return error_reply(kCameraErrorText);
    }
    return Json{{"ok", true}}.dump();
  }
  if (op == "start") {
    std::string error;
    // Each successful start adds a client that stays counted until a stop. Closing the connection
    // does not take it back.
    if (!camera->start_stream(error)) return error_reply(error);
    return Json{{"ok", true}}.dump();
  }
  if (op == "stop") {
    // Answers ok even when no stream was running, since the count does not go below zero.
    camera->stop_stream();
    return Json{{"ok", true}}.dump();
  }
  // Reached by an unknown operation that named an existing camera.
  return error_reply(kCameraErrorText);
}

}  // namespace corvalune::camera
