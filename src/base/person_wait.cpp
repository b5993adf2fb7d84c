/*
 * Reports a wait's start and end to the host set for its thread; each wait keeps that host, so
 * both calls reach the same one.
 */
#include "base/person_wait.h"

namespace corvalune::base {
namespace {

thread_local PersonWait::Host* host_of_thread = nullptr;

}  // namespace

void PersonWait::set_host(Host* host) {
  host_of_thread = host;
}

PersonWait::PersonWait() : host_(host_of_thread) {
  if (host_) host_->waiting_for_person();
}

PersonWait::~PersonWait() {
  if (host_) host_->person_answered();
}

}  // namespace corvalune::base
