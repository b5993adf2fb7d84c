#include "phone_link/admission.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvalune::phone_link {

void AdmissionTicket::prove() {
  if (place_ == Place::proven || place_ == Place::released) return;
  owner_.leave(peer_, place_);
  owner_.remember(peer_);
  place_ = Place::proven;
}

void AdmissionTicket::release() {
  if (place_ == Place::released) return;
  owner_.leave(peer_, place_);
  place_ = Place::released;
}

std::shared_ptr<AdmissionTicket> Admission::admit(const std::string& peer) {
  auto place = state_.with_locked([&](State& state) -> std::optional<Place> {
    auto& from_peer = state.strangers_by_peer[peer];
    if (state.strangers < kMaxStrangerConnections && from_peer < kMaxStrangerConnectionsPerPeer) {
      ++state.strangers;
      ++from_peer;
      return Place::stranger;
    }
    if (from_peer == 0) state.strangers_by_peer.erase(peer);
    const bool known =
        std::find(state.known_peers.begin(), state.known_peers.end(), peer) != state.known_peers.end();
    if (known && state.known_peer_room_used < kKnownPeerRoom) {
      ++state.known_peer_room_used;
      return Place::known_peer_room;
    }
    return std::nullopt;
  });
  if (!place || !*place) return nullptr;
  return std::make_shared<AdmissionTicket>(*this, peer, **place);
}

void Admission::leave(const std::string& peer, Place place) {
  base::ignore_failure(state_.with_locked([&](State& state) {
    if (place == Place::stranger) {
      --state.strangers;
      auto found = state.strangers_by_peer.find(peer);
      if (found != state.strangers_by_peer.end() && --found->second == 0)
        state.strangers_by_peer.erase(found);
    } else if (place == Place::known_peer_room) {
      --state.known_peer_room_used;
    }
  }),
                       "a poisoned admission state refuses every later peer");
}

void Admission::remember(const std::string& peer) {
  if (peer.empty()) return;
  base::ignore_failure(state_.with_locked([&](State& state) {
    std::erase(state.known_peers, peer);
    state.known_peers.push_back(peer);
    if (state.known_peers.size() > kKnownPeersKept) state.known_peers.pop_front();
  }),
                       "a poisoned admission state refuses every later peer");
}

std::string peer_address(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return text;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], sizeof v4);
      if (::inet_ntop(AF_INET, &v4, text, sizeof text)) return text;
    } else if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) {
      return text;
    }
  }
  return {};
}

}  // namespace corvalune::phone_link
