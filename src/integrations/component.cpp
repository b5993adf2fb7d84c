#include "integrations/component.h"

namespace corvalune::integrations {

void close_sign_ins(Services& services) {
  services.closing.store(true, std::memory_order_release);
}

}  // namespace corvalune::integrations
