#pragma once
// One accepted connection: the TLS session, the request and its reply, and the receipt of a recording
// into the inbox.

#include "phone_link/link.h"

namespace corvalune::phone_link {

// Body of each "phone-link-connection" thread; owns `fd` and lowers active_connections at its end.
void run_connection(PhoneLink& link, int fd);

}  // namespace corvalune::phone_link
