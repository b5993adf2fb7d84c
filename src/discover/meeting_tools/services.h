#pragma once
// What meeting chat reaches outside itself, filled in by its component (meeting_tools/component.cpp).

#include <functional>

#include "agenda/agenda.h"

namespace corvalune::discover {
struct RunServices;
}

namespace corvalune::discover::meeting_tools {

struct ChatServices {
  discover::RunServices& runs;  // the store, the model, the Discover slot, the failure log and events
  std::function<agenda::Folder()> folder;
};

}  // namespace corvalune::discover::meeting_tools
