#pragma once
// The import queue: one step at a time picks the oldest queued inbox item and hands it to the capture
// service; the capture service bridge reports each import's end back. Also the ids remembered as received.

#include <string>
#include <string_view>
#include <vector>

#include "phone_link/link.h"
#include "sidecar/services.h"

namespace corvalune::phone_link {

struct Services;

inline constexpr std::size_t kRememberedIds = 1000;

std::vector<std::string> received_ids(PhoneLink& link);
// Deletes the item's files and remembers its id.
void remove_inbox_item(PhoneLink& link, std::string_view id);
// "phone-audio:<startedAtMs>:<sha256>".
std::string import_digest(const InboxItem& item);

void spawn_import_queue(Services& services);
void run_import_queue(Services& services);
void finish_import(Services& services, const std::string& id, const sidecar::PhoneImportOutcome& outcome);
// Applies the outcome to the inbox; whether listening should start now (a paused import that asked so).
bool complete_import_item(PhoneLink& link, const std::string& id, const sidecar::PhoneImportOutcome& outcome);

}  // namespace corvalune::phone_link
