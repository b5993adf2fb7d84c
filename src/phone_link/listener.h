#pragma once
// Switching the link on and off: the identity, the listening socket, the DNS-SD advertisement and the
// accept thread "phone-link", which hands each connection to a thread of its own.

#include "base/result.h"
#include "phone_link/link.h"

namespace corvalune::phone_link {

// Saves "phone_link.enabled" first (its failure is the only failure returned); a failure to switch on is
// kept in the link's error and shown by the view.
Result<void> start(PhoneLink& link, bool on);

}  // namespace corvalune::phone_link
