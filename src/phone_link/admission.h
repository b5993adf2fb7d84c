#pragma once
// Which connections the phone link serves. Until its request proves a paired phone's token (or the open
// pairing window's secret), a connection is a stranger's: strangers have a few places in all and fewer
// per peer address, and must finish the TLS handshake soon (connection.cpp), so idle or trickling
// connections from one machine on the network cannot lock paired phones out. A connection that proved
// itself leaves the strangers' places at once, and the addresses that proved a token lately keep a little
// room of their own at the door for when strangers from several addresses fill the rest.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/guarded.h"

struct sockaddr;

namespace corvalune::phone_link {

inline constexpr std::size_t kMaxStrangerConnections = 4;
inline constexpr std::size_t kMaxStrangerConnectionsPerPeer = 2;
// Places beyond the strangers' ones for the addresses that proved a token lately.
inline constexpr std::size_t kKnownPeerRoom = 2;
inline constexpr std::size_t kKnownPeersKept = 16;

class Admission;

// One connection's place, given back by release() or when the last copy goes.
class AdmissionTicket {
 public:
  enum class Place { stranger, known_peer_room, proven, released };
  AdmissionTicket(Admission& owner, std::string peer, Place place)
      : owner_(owner), peer_(std::move(peer)), place_(place) {}
  ~AdmissionTicket() { release(); }
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;

  // The request proved a paired token or the pairing secret: the place no longer counts as a stranger's,
  // and the address is remembered.
  void prove();
  void release();
  const std::string& peer() const { return peer_; }

 private:
  Admission& owner_;
  const std::string peer_;
  Place place_;  // read and changed by the connection's own thread only
};

class Admission {
 public:
  // A place for a connection from `peer` (an address as peer_address gives it); none when it must be turned
  // away.
  std::shared_ptr<AdmissionTicket> admit(const std::string& peer);

 private:
  friend class AdmissionTicket;
  using Place = AdmissionTicket::Place;
  void leave(const std::string& peer, Place place);
  void remember(const std::string& peer);

  struct State {
    std::size_t strangers = 0;
    std::map<std::string, std::size_t> strangers_by_peer;
    std::size_t known_peer_room_used = 0;
    std::deque<std::string> known_peers;  // most recent last
  };
  base::Guarded<State> state_;
};

// The text of a peer's address; an IPv4 address mapped into IPv6 reads as IPv4. Empty when unknown.
std::string peer_address(const sockaddr* address);

}  // namespace corvalune::phone_link
