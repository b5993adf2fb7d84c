#include "phone_link/pairing.h"

#include <fmt/format.h>
#include <qrencode.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/thread.h"
#include "phone_link/codec.h"
#include "phone_link/texts.h"

namespace corvalune::phone_link {

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string pairing_url(std::string_view mac_id, std::string_view fingerprint, std::string_view secret,
                        std::string_view mac_name, std::string_view address) {
  std::string url = fmt::format("corvalune-pair://v1?m={}&f={}&s={}&n={}", mac_id, fingerprint,
                                base::base64url_encode(secret), percent_encode(mac_name));
  if (!address.empty()) url += "&a=" + percent_encode(address);
  return url;
}

namespace {

QRcode* encode(const std::string& text, int version, QRecLevel level) {
  return QRcode_encodeString8bit(text.c_str(), version, level);
}

}  // namespace

std::optional<QrSymbol> qr_symbol(std::string_view text) {
  const std::string data(text);
  QRcode* code = encode(data, 0, QR_ECLEVEL_M);
  if (!code) return std::nullopt;
  const int version = code->version;
  // A higher level at the same version costs nothing in size and reads better from a screen.
  for (QRecLevel level : {QR_ECLEVEL_H, QR_ECLEVEL_Q}) {
    QRcode* raised = encode(data, version, level);
    if (raised && raised->version == version) {
      QRcode_free(code);
      code = raised;
      break;
    }
    if (raised) QRcode_free(raised);
  }
  QrSymbol symbol;
  symbol.size = code->width;
  symbol.modules.reserve(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
  for (int i = 0; i < code->width * code->width; ++i) symbol.modules += (code->data[i] & 1) ? '1' : '0';
  QRcode_free(code);
  return symbol;
}

Result<void> open_pairing(PhoneLink& link, std::function<void()> on_expired) {
  TRY(link.locked([&](LinkState& state) -> Result<void> {
    if (!state.enabled || !state.listener || !state.identity) return fail(uncoded, std::string(text::kTurnOnFirst));
    Pairing pairing;
    pairing.secret = random_bytes(16);
    pairing.url = pairing_url(state.identity->mac_id, state.identity->fingerprint, pairing.secret,
                              link.mac_name, state.listener->address);
    auto symbol = qr_symbol(pairing.url);
    if (!symbol) return fail(uncoded, std::string(text::kQrTooLong));
    pairing.qr_size = symbol->size;
    pairing.qr_modules = std::move(symbol->modules);
    const auto& clock = base::clock();
    pairing.expires_at =
        clock.unix_seconds() +
        std::chrono::duration_cast<std::chrono::seconds>(link.options.timings.pairing_window).count();
    pairing.deadline = clock.monotonic_now() + link.options.timings.pairing_window;
    state.pairing = std::move(pairing);
    return ok();
  }));
  // The window's own timer; a window that outlived a timer that could not start still reads as closed
  // once its deadline passed.
  link.workers.start("phone-link-pairing", [&link, on_expired = std::move(on_expired)](std::stop_token stop) {
    if (!base::sleep_unless_stopped(stop, link.options.timings.pairing_expiry_sleep)) return;
    const bool dropped = link.locked([](LinkState& state) {
      if (!state.pairing || base::clock().monotonic_now() < state.pairing->deadline) return false;
      state.pairing.reset();
      return true;
    });
    if (dropped && on_expired) on_expired();
  });
  return ok();
}

}  // namespace corvalune::phone_link
