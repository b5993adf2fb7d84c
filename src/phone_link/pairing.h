#pragma once
// The pairing window: a one-time secret, the pairing link that carries it with the link id, the
// certificate fingerprint, the computer's name and the listener's address, and the link's QR symbol.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "phone_link/link.h"

namespace corvalune::phone_link {

// "corvalune-pair://v1?m=…&f=…&s=…&n=…&a=…" (n and a percent-encoded).
std::string pairing_url(std::string_view mac_id, std::string_view fingerprint, std::string_view secret,
                        std::string_view mac_name, std::string_view address);
std::string percent_encode(std::string_view text);

struct QrSymbol {
  int size = 0;
  std::string modules;  // size × size of "1" (dark) and "0"
};
// The symbol at the smallest version holding the text at level M, raised to Q or H where that version
// still holds it; none when the text does not fit version 40.
std::optional<QrSymbol> qr_symbol(std::string_view text);

// Opens a new window (replacing any earlier one) and starts its expiry timer; `on_expired` runs when the
// timer closed the window. Fails with "Turn on phone recordings first." or the QR text.
Result<void> open_pairing(PhoneLink& link, std::function<void()> on_expired);

}  // namespace corvalune::phone_link
