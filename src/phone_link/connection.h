#pragma once
// One accepted connection: the TLS session, the request and its reply, and the receipt of a recording
// into the inbox.

#include <chrono>
#include <memory>

#include "phone_link/admission.h"
#include "phone_link/link.h"

namespace corvalune::phone_link {

// Body of each "phone-link-connection" thread; owns `fd`, releases `ticket` and lowers active_connections
// at its end. The TLS handshake must be over `timings.tls_handshake` after `accepted`.
void run_connection(PhoneLink& link, int fd, const std::shared_ptr<AdmissionTicket>& ticket,
                    std::chrono::steady_clock::time_point accepted);

}  // namespace corvalune::phone_link
