/*
 * Serves scripted HTTP replies from one background thread, which accepts a connection, reads one
 * request, records it, answers and closes. Tests set replies and read the record from their own
 * threads, so both are guarded by the mutex, and arrived_ wakes those waiting for a request.
 */
#include "support/fake_maker_service.h"

#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_request.h"
#include "support/loopback_listener.h"

namespace corvalune::testing {

FakeMakerService::FakeMakerService() {
  auto listener = listen_on_loopback(16, "fake maker service");
  socket_ = listener.socket;
  port_ = listener.port;
  // Started last, since serve() uses the socket at once.
  thread_ = std::thread([this] { serve(); });
}

FakeMakerService::~FakeMakerService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The thread must end before the socket is closed, or serve() could poll a closed descriptor.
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
    // The predicate runs again on every wake-up, so earlier matches must be cleared or they would
    // be counted twice.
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
    // The short timeout lets the loop see stopping_ within about 50 ms when no client connects.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void FakeMakerService::answer(int client) {
  const auto incoming = read_http_request([&](char* into, std::size_t size) -> long {
    pollfd readable{client, POLLIN, 0};
    // A client silent for five seconds counts as end of input, so it cannot hold up the thread
    // forever.
    if (::poll(&readable, 1, 5000) <= 0) return 0;
    return ::recv(client, into, size, 0);
  });
  if (!incoming) return;
  Recorded request;
  request.method = incoming->method;
  request.path = incoming->target;
  request.headers = incoming->headers;
  request.body = incoming->body;
  Reply reply{404, "{}"};
  {
    std::lock_guard lock(mutex_);
    if (auto found = replies_.find(request.path); found != replies_.end()) reply = found->second;
    // Recorded before the reply is sent, so a client that has its answer will find its request in
    // requests().
    requests_.push_back(request);
  }
  arrived_.notify_all();
  send_all(client, "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) +
                       "\r\nContent-Type: " + reply.content_type + "\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
}

}  // namespace corvalune::testing
