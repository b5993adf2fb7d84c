#pragma once
// Which connections the phone link serves. Until it proves itself, a connection is a stranger's:
// strangers have a few places in all and fewer per peer, and must finish the TLS handshake by its
// deadline (connection.cpp), so idle or trickling connections from one machine on the network cannot
// lock paired phones out. A peer is an IPv4 address or an IPv6 /64, the block one machine usually holds
// on its own. A connection proves itself by the certificate it presents in the handshake (one a paired
// phone showed before, kept with the phone across restarts) or by the token or pairing secret of its
// request; it then leaves the strangers' places at once.
//
// When the strangers' places are full, two rooms remain at the door. The paired phones' room takes one
// handshake per peer: it is kept only by a connection whose handshake presents a paired phone's
// certificate and is closed right after any other handshake, so strangers from a few machines hold at
// most a few of its places, each only until its handshake deadline. The addresses that proved themselves
// lately also keep a little room of their own, for phones that present no certificate.
//
// Strangers from many machines can still hold every place, each reopening its connection as soon as it is
// closed. So a newcomer that finds no place takes one from a stranger that has not sent a byte since it
// was let in (the longest waiting first): a phone starts its handshake at once, so it is never such a
// connection for long, while an idle one gives up its place to whoever comes next.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// Handshakes that only a paired phone's certificate may carry on, and how many of them one peer may hold.
inline constexpr std::size_t kPairedPhoneRoom = 8;
inline constexpr std::size_t kPairedPhoneRoomPerPeer = 1;
// Places beyond the strangers' ones for the addresses that proved themselves lately.
inline constexpr std::size_t kKnownPeerRoom = 2;
inline constexpr std::size_t kKnownPeersKept = 16;
// A peer turned away, or whose idle connection gave up its place, may not take an idle stranger's place
// for this long: machines that reopen every connection the link closes would otherwise hand the places
// round so fast that a paired phone's new connection became the longest idle one, and lost its place,
// before its first bytes arrived.
inline constexpr std::chrono::milliseconds kTurnedAwayPause{1'000};
inline constexpr std::size_t kTurnedAwayKept = 256;

class Admission;

// One connection's place, given back by release() or when the last copy goes.
class AdmissionTicket {
 public:
  enum class Place { stranger, paired_phone_room, known_peer_room, proven, released };
  AdmissionTicket(Admission& owner, std::string peer, Place place, std::uint64_t id)
      : owner_(owner), peer_(std::move(peer)), place_(place), id_(id) {}
  ~AdmissionTicket() { release(); }
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;

  // The connection proved a paired phone's certificate or token, or the pairing secret: the place no
  // longer counts as a stranger's, and the peer is remembered.
  void prove();
  void release();
  // Whether the connection may go on past its handshake only as a proven one.
  bool needs_proof_in_handshake() const { return place_ == Place::paired_phone_room; }
  const std::string& peer() const { return peer_; }
  // The peer has sent its first bytes: the place is no longer one an idle stranger holds.
  void mark_started() { started_.store(true, std::memory_order_release); }
  bool started() const { return started_.load(std::memory_order_acquire); }

 private:
  Admission& owner_;
  const std::string peer_;
  Place place_;  // read and changed by the connection's own thread only
  const std::uint64_t id_;
  std::atomic<bool> started_{false};
};

class Admission {
 public:
  // A place for the connection `fd` from `peer` (as peer_key gives it); none when it must be turned away.
  // When none is free, an idle stranger's connection may be shut down for it (its thread then ends it).
  // The connection must give its ticket back before it closes `fd`. Without a socket (-1) the
  // connection's place is never taken.
  std::shared_ptr<AdmissionTicket> admit(const std::string& peer, int fd = -1);

 private:
  friend class AdmissionTicket;
  using Place = AdmissionTicket::Place;
  void leave(std::uint64_t id);
  void remember(const std::string& peer);

  // A connection holding a place, by its ticket's id (in the order they were let in).
  struct Holder {
    std::string peer;
    Place place;
    int fd;
    const AdmissionTicket* ticket;
  };

  struct State {
    std::size_t strangers = 0;
    std::map<std::string, std::size_t> strangers_by_peer;
    std::size_t paired_phone_room_used = 0;
    std::map<std::string, std::size_t> paired_phone_room_by_peer;
    std::size_t known_peer_room_used = 0;
    std::deque<std::string> known_peers;  // most recent last
    std::map<std::uint64_t, Holder> holders;
    std::uint64_t next_id = 1;
    // Peers that may not take another's place before the time given (see kTurnedAwayPause).
    std::map<std::string, std::chrono::steady_clock::time_point> paused;
  };
  base::Guarded<State> state_;
};

// The peer a connection comes from: the text of an IPv4 address (one mapped into IPv6 included), or an
// IPv6 address's /64 prefix as "2001:db8:1:2::/64". Empty when unknown.
std::string peer_key(const sockaddr* address);

}  // namespace corvalune::phone_link
