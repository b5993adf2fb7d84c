#pragma once
// The translation loop: takes at most two stable, untranslated segments at a time, sends them to the
// local model as one background generation, checks the reply strictly and stores the translations,
// unless the work was voided meanwhile. It stops by itself when nothing is left, when translation is
// switched off, or at the first failure (which the state shows until something clears it).

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "translation/manager.h"
#include "translation/translation.h"

namespace corvalune::translation {

// The loop body; `running` was set before it started.
void run_worker(Services& services, const std::shared_ptr<Translation>& translation, std::stop_token stop);

// The instruction for a target language label.
std::string system_text(std::string_view label);
// {"items":[{"id":…,"text":…}]} in batch order, compact.
Result<std::string> user_message(const std::vector<Segment>& items);
// The translations (id, trimmed text) in reply order, or the sentence that says why the reply is unusable.
Result<std::vector<std::pair<std::string, std::string>>> check_reply(std::string_view reply,
                                                                     const std::vector<Segment>& items);

}  // namespace corvalune::translation
