/*
 * Books connections in and out of a small number of places. admit() takes a place and records a
 * holder under a fresh id; the ticket it returns gives that place back through leave(), on proof
 * or on release. The counters, the per-peer maps and the holders describe the same places, so they
 * change together under the lock of `state_`. When admit() evicts an idle connection, it does that
 * bookkeeping itself and erases the holder, so the evicted ticket's own leave() later finds
 * nothing to undo.
 */
#include "phone_link/admission.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/clock.h"

namespace corvalune::phone_link {
namespace {

// Takes one place of a pool that is limited in all and per peer; false when either limit is reached.
bool take(std::size_t& used, std::map<std::string, std::size_t>& by_peer, const std::string& peer,
          std::size_t limit, std::size_t per_peer) {
  // Looked up with find, since operator[] would leave a zero entry behind for a refused peer.
  const auto found = by_peer.find(peer);
  const std::size_t from_peer = found == by_peer.end() ? 0 : found->second;
  if (used >= limit || from_peer >= per_peer) return false;
  ++used;
  ++by_peer[peer];
  return true;
}

// Only for a place that take() counted in the same pool: `used` is unsigned and would wrap below
// zero. Dropping a peer at zero keeps the map to peers that hold something.
void give_back(std::size_t& used, std::map<std::string, std::size_t>& by_peer, const std::string& peer) {
  --used;
  auto found = by_peer.find(peer);
  if (found != by_peer.end() && --found->second == 0) by_peer.erase(found);
}

// Whether the connection has sent nothing yet: no byte taken by its thread, none waiting.
bool idle(const AdmissionTicket& ticket, int fd) {
  if (fd < 0 || ticket.started()) return false;
  char byte = 0;
  // The peek leaves the byte for the TLS handshake, and not waiting keeps the admission lock
  // short. A result of 0, a stream ended without a byte, counts as idle too.
  const ssize_t waiting = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return waiting == 0 || (waiting < 0 && errno == EAGAIN);
}

}  // namespace

// A proven connection counts in no pool, so its later release() calls leave() with an id that is
// already gone, which is harmless.
void AdmissionTicket::prove() {
  if (place_ == Place::proven || place_ == Place::released) return;
  owner_.leave(id_);
  owner_.remember(peer_);
  place_ = Place::proven;
}

void AdmissionTicket::release() {
  if (place_ == Place::released) return;
  owner_.leave(id_);
  place_ = Place::released;
}

std::shared_ptr<AdmissionTicket> Admission::admit(const std::string& peer, int fd) {
  auto admitted = state_.with_locked([&](State& state) -> std::shared_ptr<AdmissionTicket> {
    // The order matters: only the last room demands proof in the handshake. With places free, a
    // peer not known yet gets 2 strangers' places, then 1 in the paired phones' room; its fourth
    // connection is refused and cannot evict either, as its share of both rooms is used up.
    const auto take_place = [&]() -> std::optional<Place> {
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
    };
    std::optional<Place> place = take_place();
    const auto now = base::clock().monotonic_now();
    const auto pause = [&](const std::string& who) {
      // Expired entries are swept only once the map is full. If it is still full then, the pause
      // is not recorded, which bounds the memory.
      if (state.paused.size() >= kTurnedAwayKept) std::erase_if(state.paused, [&](const auto& entry) { return entry.second <= now; });
      if (state.paused.size() < kTurnedAwayKept) state.paused[who] = now + kTurnedAwayPause;
    };
    const auto paused = state.paused.find(peer);
    // A pause bars a peer from evicting only; a free place was already tried above.
    const bool may_take = paused == state.paused.end() || paused->second <= now;
    if (!place && may_take) {
      // Every place is held: the longest idle stranger whose room this peer still has a share of gives
      // up its own.
      const auto share_left = [&](Place room) {
        const auto& by_peer = room == Place::stranger ? state.strangers_by_peer : state.paired_phone_room_by_peer;
        const std::size_t per_peer =
            room == Place::stranger ? kMaxStrangerConnectionsPerPeer : kPairedPhoneRoomPerPeer;
        const auto found = by_peer.find(peer);
        return found == by_peer.end() || found->second < per_peer;
      };
      // Ids only grow, so the map's order is the order of admission.
      for (auto it = state.holders.begin(); it != state.holders.end(); ++it) {
        Holder& holder = it->second;
        if (holder.place != Place::stranger && holder.place != Place::paired_phone_room) continue;
        // The raw ticket pointer is valid here: a ticket's destructor must pass through leave(),
        // and so this lock, before its memory goes.
        if (!share_left(holder.place) || !idle(*holder.ticket, holder.fd)) continue;
        // Its thread wakes to the end of the stream and ends the connection; its place is free now.
        ::shutdown(holder.fd, SHUT_RDWR);
        pause(holder.peer);
        if (holder.place == Place::stranger)
          give_back(state.strangers, state.strangers_by_peer, holder.peer);
        else
          give_back(state.paired_phone_room_used, state.paired_phone_room_by_peer, holder.peer);
        // Erased only after the last use of `holder`, which refers into this entry.
        state.holders.erase(it);
        // Finds the room just freed, because share_left() held for it.
        place = take_place();
        break;
      }
    }
    if (!place) {
      // Each refusal renews the pause: refused at 0 ms and again at 600 ms, a peer may not evict
      // before 1600 ms.
      pause(peer);
      return nullptr;
    }
    const std::uint64_t id = state.next_id++;
    auto ticket = std::make_shared<AdmissionTicket>(*this, peer, *place, id);
    // The holder must not own the ticket, or the ticket's destructor would never run to give the
    // place back.
    state.holders.emplace(id, Holder{peer, *place, fd, ticket.get()});
    return ticket;
  });
  return admitted;
}

void Admission::leave(std::uint64_t id) {
  state_.with_locked([&](State& state) {
    const auto found = state.holders.find(id);
    if (found == state.holders.end()) return;  // its place was taken from it
    const Holder& holder = found->second;
    if (holder.place == Place::stranger) {
      give_back(state.strangers, state.strangers_by_peer, holder.peer);
    } else if (holder.place == Place::paired_phone_room) {
      give_back(state.paired_phone_room_used, state.paired_phone_room_by_peer, holder.peer);
    } else if (holder.place == Place::known_peer_room) {
      --state.known_peer_room_used;
    }
    state.holders.erase(found);
  });
}

void Admission::remember(const std::string& peer) {
  if (peer.empty()) return;
  state_.with_locked([&](State& state) {
    // Removing an earlier entry first avoids duplicates and moves the peer to the recent end, so
    // the one dropped is the peer whose last proof is oldest.
    std::erase(state.known_peers, peer);
    state.known_peers.push_back(peer);
    if (state.known_peers.size() > kKnownPeersKept) state.known_peers.pop_front();
  });
}

std::string peer_key(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return text;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // Mapped addresses differ only in their last four bytes; cut to a /64 they would all become
    // one peer and share its limits.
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
  // Another address family or a failed conversion. admit() treats the empty key like any other, so
  // such connections share one peer's limits.
  return {};
}

}  // namespace corvalune::phone_link
