// The native meeting probe's envelope, as the observer reads the probe child's standard output: the input
// is that output. An envelope accepted is written again by the probe's own writer and read back as the
// same envelope.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native_meeting_presence/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nmp = corvalune::native_meeting_presence;
  const auto envelope = nmp::parse_envelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!envelope) return 0;
  const std::string text = nmp::envelope_text(*envelope);
  const auto again = nmp::parse_envelope(text);
  if (!again || nmp::envelope_text(*again) != text) __builtin_trap();
  if (again->version != envelope->version || again->accessibility_granted != envelope->accessibility_granted ||
      again->observations != envelope->observations || again->applications != envelope->applications)
    __builtin_trap();
  return 0;
}
