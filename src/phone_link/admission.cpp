#include "phone_link/admission.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvalune::phone_link {
namespace {

// Takes one place of a pool that is limited in all and per peer; false when either limit is reached.
bool take(std::size_t& used, std::map<std::string, std::size_t>& by_peer, const std::string& peer,
          std::size_t limit, std::size_t per_peer) {
  const auto found = by_peer.find(peer);
  const std::size_t from_peer = found == by_peer.end() ? 0 : found->second;
  if (used >= limit || from_peer >= per_peer) return false;
  ++used;
  ++by_peer[peer];
  return true;
}

void give_back(std::size_t& used, std::map<std::string, std::size_t>& by_peer, const std::string& peer) {
  --used;
  auto found = by_peer.find(peer);
  if (found != by_peer.end() && --found->second == 0) by_peer.erase(found);
}

}  // namespace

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
    if (take(state.strangers, state.strangers_by_peer, peer, kMaxStrangerConnections,
             kMaxStrangerConnectionsPerPeer))
      return Place::stranger;
    const bool known =
        std::find(state.known_peers.begin(), state.known_peers.end(), peer) != state.known_peers.end();
    if (known && state.known_peer_room_used < kKnownPeerRoom) {
      ++state.known_peer_room_used;
      return Place::known_peer_room;
    }
    if (take(state.paired_phone_room_used, state.paired_phone_room_by_peer, peer, kPairedPhoneRoom,
             kPairedPhoneRoomPerPeer))
      return Place::paired_phone_room;
    return std::nullopt;
  });
  if (!place || !*place) return nullptr;
  return std::make_shared<AdmissionTicket>(*this, peer, **place);
}

void Admission::leave(const std::string& peer, Place place) {
  base::ignore_failure(state_.with_locked([&](State& state) {
    if (place == Place::stranger) {
      give_back(state.strangers, state.strangers_by_peer, peer);
    } else if (place == Place::paired_phone_room) {
      give_back(state.paired_phone_room_used, state.paired_phone_room_by_peer, peer);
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

std::string peer_key(const sockaddr* address) {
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
    } else {
      // One machine picks any address inside its /64 (privacy addresses change daily): the prefix is
      // the peer.
      in6_addr prefix = v6->sin6_addr;
      std::memset(&prefix.s6_addr[8], 0, 8);
      if (::inet_ntop(AF_INET6, &prefix, text, sizeof text)) return std::string(text) + "/64";
    }
  }
  return {};
}

}  // namespace corvalune::phone_link
