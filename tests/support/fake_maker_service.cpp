#include "support/fake_maker_service.h"

#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_listener.h"

namespace corvalune::testing {
namespace {

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

FakeMakerService::FakeMakerService() {
  auto listener = listen_on_loopback(16, "fake maker service");
  socket_ = listener.socket;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

FakeMakerService::~FakeMakerService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  ::close(socket_);
}

std::string FakeMakerService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeMakerService::set_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::vector<FakeMakerService::Recorded> FakeMakerService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeMakerService::Recorded> FakeMakerService::wait_for(const std::string& path, std::size_t count,
                                                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::vector<Recorded> matching;
  arrived_.wait_for(lock, timeout, [&] {
    matching.clear();
    for (const auto& request : requests_) {
      if (request.path == path) matching.push_back(request);
    }
    return matching.size() >= count;
  });
  return matching;
}

void FakeMakerService::serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void FakeMakerService::answer(int client) {
  std::string received;
  char chunk[4096];
  std::size_t head_end = std::string::npos;
  std::size_t body_length = 0;
  for (;;) {
    pollfd readable{client, POLLIN, 0};
    if (::poll(&readable, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    received.append(chunk, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = received.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string lower = received.substr(0, head_end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = lower.find("content-length:"); at != std::string::npos) {
        body_length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
      }
    }
    if (received.size() >= head_end + 4 + body_length) break;
  }
  Recorded request;
  const std::string head = received.substr(0, head_end);
  const auto line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  request.method = request_line.substr(0, first_space);
  request.path = request_line.substr(first_space + 1, second_space - first_space - 1);
  request.headers = line_end == std::string::npos ? "" : head.substr(line_end + 2);
  request.body = received.substr(head_end + 4, body_length);
  Reply reply{404, "{}"};
  {
    std::lock_guard lock(mutex_);
    if (auto found = replies_.find(request.path); found != replies_.end()) reply = found->second;
    requests_.push_back(request);
  }
  arrived_.notify_all();
  send_all(client, "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) +
                       "\r\nContent-Type: " + reply.content_type + "\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
}

}  // namespace corvalune::testing
