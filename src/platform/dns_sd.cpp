/*
 * Publishes one service through an Avahi client that runs on its own poll thread. dns_sd_register
 * starts the registration and sorts the outcome into a live handle, a missing daemon or an error
 * code. Publishing itself happens in the client's state callback, which leaves its outcome in
 * result_ for start to return.
 */
#include "platform/dns_sd.h"

#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace corvalune::platform {
namespace {

// The client, its poll thread and the entry group. The group is (re)built whenever the daemon says it
// runs, so a daemon restart brings the advertisement back.
class AvahiRegistration final : public DnsSdRegistration {
 public:
  explicit AvahiRegistration(DnsSdService service) : service_(std::move(service)) {}
  ~AvahiRegistration() override {
    // The thread stops first so that no callback runs while the client is being freed, and the
    // poll object goes last because the client uses it.
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the group too
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  // Returns 0 or an Avahi error code; `reason` is filled only when the client cannot be created.
  int start(std::string& reason) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return AVAHI_ERR_NO_MEMORY;
    int error = 0;
    avahi_threaded_poll_lock(poll_);
    // Avahi makes the first callback from inside this call, before client_ is assigned, which is
    // why publish is handed the client as an argument.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &on_client, this, &error);
    avahi_threaded_poll_unlock(poll_);
    if (!client_) {
      reason = avahi_strerror(error);
      return error;
    }
    if (avahi_threaded_poll_start(poll_) < 0) return AVAHI_ERR_FAILURE;
    return result_;
  }

 private:
  static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
    auto* me = static_cast<AvahiRegistration*>(self);
    if (state == AVAHI_CLIENT_S_RUNNING) me->publish(client);
    if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      // Emptying the group lets publish fill it again at the next running state.
      if (me->group_) avahi_entry_group_reset(me->group_);
    }
  }

  void publish(AvahiClient* client) {
    if (!group_) group_ = avahi_entry_group_new(client, nullptr, nullptr);
    if (!group_) {
      result_ = avahi_client_errno(client);
      return;
    }
    // A filled group already carries the service; adding it again would be a duplicate.
    if (!avahi_entry_group_is_empty(group_)) return;
    AvahiStringList* txt = nullptr;
    // avahi_string_list_add puts the new string at the head, so going backwards keeps the order of
    // service_.txt.
    for (auto it = service_.txt.rbegin(); it != service_.txt.rend(); ++it)
      txt = avahi_string_list_add(txt, it->c_str());
    int error = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), service_.instance_name.c_str(),
        service_.type.c_str(), nullptr, nullptr, service_.port, txt);
    avahi_string_list_free(txt);
    if (error == 0) error = avahi_entry_group_commit(group_);
    result_ = error;
  }

  DnsSdService service_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  int result_ = 0;
};

}  // namespace

DnsSdRegistration::~DnsSdRegistration() = default;

std::expected<DnsSdResult, int> dns_sd_register(const DnsSdService& service) {
  auto registration = std::make_unique<AvahiRegistration>(service);
  std::string reason;
  const int error = registration->start(reason);
  // A missing daemon is reported as a result, not an error; the unused registration is destroyed
  // on return.
  if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DISCONNECTED) {
    DnsSdResult skipped;
    skipped.daemon_missing = true;
    skipped.daemon_reason = reason.empty() ? std::string(avahi_strerror(error)) : reason;
    return skipped;
  }
  if (error != 0) return std::unexpected(error);
  DnsSdResult done;
  done.registration = std::move(registration);
  return done;
}

}  // namespace corvalune::platform
