/*
 * Answers HTTP requests with one accepting thread and a further thread per connection, while the
 * test changes the answers from its own. The connection threads and the test meet in the tables
 * and flags under mutex_. Each request copies what it needs under that lock and sends without it,
 * so a slow or held transfer blocks neither the test nor other requests. The destructor ends a
 * hold and joins every thread.
 */
#include "search_model/model_server.h"

#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_listener.h"

namespace corvalune::testing {
namespace {

// The request head, up to its blank line; empty when the peer closed first.
std::string read_head(int connection) {
  // The blank line may be split between two reads, so the whole text is searched again after each
  // one.
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

}  // namespace

ModelServer::ModelServer() {
  const auto listener = listen_on_loopback(16, "model server");
  listener_ = listener.socket;
  port_ = listener.port;
  // Started last, because the loop reads listener_ without the lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ModelServer::~ModelServer() {
  {
    std::lock_guard lock(mutex_);
    // Set before the shutdown, so that the accept it makes fail finds the flag and ends the loop.
    stopping_ = true;
  }
  released_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  // With the acceptor joined the list no longer grows. Holding mutex_ here would deadlock with
  // answers that still need it.
  for (auto& connection : connections_) connection.join();
}

std::string ModelServer::base_address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ModelServer::serve(const std::string& target, std::string body) {
  std::lock_guard lock(mutex_);
  files_[target] = std::move(body);
}

void ModelServer::redirect(const std::string& target, std::string location) {
  std::lock_guard lock(mutex_);
  redirects_[target] = std::move(location);
}

void ModelServer::omit_head_length(bool omit) {
  std::lock_guard lock(mutex_);
  omit_head_length_ = omit;
}

void ModelServer::hold(const std::string& target, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  hold_ = {target, bytes};
  held_ = true;
}

void ModelServer::release() {
  {
    std::lock_guard lock(mutex_);
    // hold_ keeps its target, but later requests for it are no longer stopped.
    held_ = false;
  }
  released_.notify_all();
}

std::vector<std::string> ModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ModelServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void ModelServer::accept_loop() {
  while (true) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] {
      answer(connection);
      ::close(connection);
    });
  }
}

void ModelServer::answer(int connection) {
  const std::string head = read_head(connection);
  const auto line_end = head.find("\r\n");
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  // "GET /a HTTP/1.1" has spaces at 3 and 6, giving "GET" and "/a". A request line with fewer than
  // two spaces gets no answer.
  if (head.empty() || second_space == std::string::npos || second_space > line_end) return;
  const std::string method = head.substr(0, first_space);
  const std::string target = head.substr(first_space + 1, second_space - first_space - 1);

  std::optional<std::string> body;
  std::optional<std::string> location;
  bool omit_length = false;
  std::optional<std::size_t> held_at;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + target);
    if (auto found = files_.find(target); found != files_.end()) body = found->second;
    if (auto found = redirects_.find(target); found != redirects_.end()) location = found->second;
    omit_length = method == "HEAD" && omit_head_length_;
    if (method == "GET" && hold_ && held_ && hold_->first == target) held_at = hold_->second;
  }
  // A redirect wins over a body served for the same target.
  if (location) {
    send_all(connection, "HTTP/1.1 302 Found\r\nLocation: " + *location +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!body) {
    send_all(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string headers = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  if (!omit_length) headers += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  headers += "\r\n";
  if (!send_all(connection, headers) || method != "GET") return;
  const std::string_view bytes(*body);
  std::size_t sent = 0;
  if (held_at) {
    // A hold past the end stops after the whole body. With 10 bytes held at 4, the client is
    // promised 10, gets 4, and receives the other 6 after the wait.
    sent = std::min(*held_at, bytes.size());
    if (!send_all(connection, bytes.substr(0, sent))) return;
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_ || stopping_; });
  }
  send_all(connection, bytes.substr(sent));
}

}  // namespace corvalune::testing
