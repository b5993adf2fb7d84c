#pragma once
// Advertising a service on the local network (DNS-SD over multicast DNS) through the Avahi daemon. The
// registration lasts as long as the returned handle.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace corvalune::platform {

struct DnsSdService {
  std::string instance_name;
  std::string type;  // e.g. "_corvalune._tcp"
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings, in order
};

class DnsSdRegistration {
 public:
  virtual ~DnsSdRegistration();
};

// The registration; none (with no error) when no DNS-SD daemon answers on this machine; the error code
// of the daemon otherwise.
struct DnsSdResult {
  std::unique_ptr<DnsSdRegistration> registration;
  bool daemon_missing = false;
  std::string daemon_reason;  // why the daemon is missing, for the diagnostic line
};
std::expected<DnsSdResult, int> dns_sd_register(const DnsSdService& service);

}  // namespace corvalune::platform
