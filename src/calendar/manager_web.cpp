// The web calendars' side of the manager: the access token of a fetch (renewed through the refresh
// token), the provider reads, connecting a slot (saved sign-in, browser sign-in, or the desktop
// calendar's access check) and disconnecting it.

#include <cstdio>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "calendar/google_calendar.h"
#include "calendar/manager.h"
#include "calendar/outlook_calendar.h"
#include "calendar/web_authorization.h"
#include "calendar/web_sign_in.h"
#include "integrations/oauth.h"

namespace corvalune::calendar {
namespace {

constexpr std::string_view kNoGoogleSecret =
    "This build has no Google OAuth Desktop client secret. Set CORVALUNE_GOOGLE_CLIENT_SECRET when building or "
    "launching Corvalune.";
constexpr std::string_view kGoogleActionsKept =
    "Could not clear local Google action credentials. Check disk access and try disconnecting again.";
// A cached token is reused only while it has more than a minute left: at now 1,000,000 an expiry
// of 1,060,000 is renewed, one of 1,060,001 is still used.
constexpr std::int64_t kTokenMarginMs = 60'000;

}  // namespace

// Hands out the cached access token while it lasts, otherwise trades the refresh token for a new
// one and caches that. The network call runs without the state lock, so the slot's generation is
// compared afterwards to notice a disconnect that happened meanwhile.
Result<std::string, integrations::oauth::TokenError> CalendarManager::web_access_token(std::size_t slot,
                                                                                      std::int64_t now_ms) {
  const Remote& remote = *hooks_.remote;
  SlotControl& control = slot_controls_[slot];
  const std::string_view label = slot_info(slot).label;
  auto cached = state_.with_locked([&](CalendarState& state) -> std::optional<std::string> {
    const CalendarSlot& target = state.slots[slot];
    if (target.access_token && target.access_token_expires_at_ms > now_ms + kTokenMarginMs) return target.access_token;
    return std::nullopt;
  });
  if (cached) return std::move(*cached);

  // Read before the refresh token: a disconnect between the two reads then shows up as a changed
  // generation. In the other order it would pass unnoticed.
  const std::uint64_t generation = control.generation.load(std::memory_order_acquire);
  auto refresh_token = state_.with_locked([&](CalendarState& state) { return state.slots[slot].refresh_token; });
  if (!refresh_token)
    return fail(integrations::oauth::TokenRefusal::sign_in_again,
                base::sentence("{0} is no longer connected.", label));
  auto reply = TRY(slot < 3 ? google::refresh(remote, *refresh_token) : microsoft::refresh(remote, *refresh_token));
  const std::int64_t expires_at = token_expiry_ms(reply.expires_in, now_ms);
  std::optional<std::string> rotated;
  // Only slot 3 takes over a replacement refresh token. A missing, blank or unchanged one leaves
  // the stored authorization alone.
  if (slot == 3 && reply.refresh_token && !base::is_blank(*reply.refresh_token) && *reply.refresh_token != *refresh_token) {
    auto hold = control.storage_lock.hold();
    if (!hold) return fail(hold.error());
    // Checked while holding the storage lock. disconnect raises the generation before it takes
    // this lock to remove the authorization, so a save either comes first and is removed, or sees
    // the new number and stops.
    if (control.generation.load(std::memory_order_acquire) != generation)
      return fail(uncoded, base::sentence("{0} was disconnected during refresh.", label));
    // A failed save is only logged: the renewed token still goes into the state below and the
    // fetch carries on with it.
    if (auto saved = store_authorization(*remote.keychain, data_dir_, slot, *reply.refresh_token); !saved)
      fmt::print(stderr, "[corvalune] save the renewed Microsoft authorization failed: {}\n",
                 saved.error().text());
    rotated = reply.refresh_token;
  }
  if (control.generation.load(std::memory_order_acquire) != generation)
    return fail(uncoded, base::sentence("{0} was disconnected during refresh.", label));
  state_.with_locked([&](CalendarState& state) {
    CalendarSlot& target = state.slots[slot];
    target.access_token = reply.access_token;
    target.access_token_expires_at_ms = expires_at;
    if (rotated) target.refresh_token = rotated;
  });
  return std::move(reply.access_token);
}

// Reads one web slot's events: slots 0 to 2 through Google, the other through Microsoft. What is
// known of the account is copied under the lock first, so no lock is held during the provider
// calls.
std::expected<SlotFetchResult, FetchFailure> CalendarManager::fetch_web(std::size_t slot, std::int64_t now_ms) {
  if (!slot_configured(slot, hooks_))
    return std::unexpected(fetch_failure(Failure(uncoded, slot < 3 ? std::string("Google OAuth is not configured.")
                                                                   : std::string(slot_info(slot).not_configured))));
  const Remote& remote = *hooks_.remote;
  struct Known {
    std::optional<std::string> account;
    std::vector<std::string> self_addresses;
  };
  auto known = state_.with_locked([&](CalendarState& state) {
    return Known{state.slots[slot].account, state.slots[slot].self_addresses};
  });
  auto token = web_access_token(slot, now_ms);
  if (!token) {
    // A grant that is gone, or a calendar permission no longer granted, disconnects the slot; any other
    // failure of the renewal passes.
    const integrations::oauth::TokenRefusal kind = token.error().code;
    FetchFailure failure = fetch_failure(Failure(uncoded, token.error().message()));
    failure.permission_missing = kind == integrations::oauth::TokenRefusal::permission_refused;
    failure.authorization_lost =
        failure.permission_missing || kind == integrations::oauth::TokenRefusal::sign_in_again;
    return std::unexpected(std::move(failure));
  }

  std::expected<SlotFetchResult, FetchFailure> result;
  if (slot < 3) {
    std::optional<std::string> learned;
    // A failed account lookup leaves the slot without an account; the events are read all the same.
    if (!known.account)
      if (auto email = google::account_email(remote, *token)) learned = std::move(*email);
    result = google::read_events(remote, *token, now_ms, learned);
  } else {
    result = microsoft::read_events(remote, *token, now_ms, !known.account, known.self_addresses);
  }
  // Without this reset the next fetch would get the same token from the cache until it neared its
  // expiry; now it has to renew.
  if (!result && result.error().drop_access_token) {
    state_.with_locked([&](CalendarState& state) { state.slots[slot].access_token.reset(); });
  }
  return result;
}

// For a web slot without a saved sign-in, ok means only that the browser sign-in has started; its
// outcome arrives later through the slot status set by connect_worker. A slot already connected
// returns ok with nothing changed.
Result<void> CalendarManager::connect(std::size_t slot) {
  SlotControl& control = slot_controls_[slot];
  if (slot == kLocalSlot) {
    if (TRY(slot_connected(slot))) return ok();
    // exchange returns the previous value, so of two simultaneous calls only one goes on.
    if (control.connecting.exchange(true))
      return fail(uncoded, base::sentence("{0} connection is already in progress.", slot_info(slot).label));
    // fetch_add returns the old number, so the +1 gives this attempt its own: from 4 the counter
    // goes to 5 and the attempt holds 5. A later disconnect makes it 6, and the attempt is out of
    // date.
    const std::uint64_t generation = control.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    finish_access_request(generation, request_access(generation));
    return ok();
  }
  if (slot < 3 && (!hooks_.remote || !hooks_.remote->google)) return fail(uncoded, std::string(kNoGoogleSecret));
  if (!slot_configured(slot, hooks_)) return fail(uncoded, std::string(slot_info(slot).not_configured));
  if (TRY(slot_connected(slot))) return ok();
  // Google slots are filled in order: slot 1 needs slot 0 connected, and slot 2 needs slot 1.
  if (slot == 1 || slot == 2) {
    if (!TRY(slot_connected(slot - 1))) return fail(uncoded, "Connect the preceding Google account first.");
  }
  if (slot < 3) {
    // The duplicate check in connect_worker looks only at connected slots, so a Google sign-in
    // still running in another slot is refused here.
    for (std::size_t other = 0; other < 3; ++other)
      if (other != slot && slot_controls_[other].connecting.load())
        return fail(uncoded, "Finish the current Google account connection first.");
  }
  const Remote& remote = *hooks_.remote;
  auto stored = TRY(load_authorization(*remote.keychain, data_dir_, slot));
  if (stored) {
    // A saved sign-in needs no browser and no worker. Only the refresh token is set; the requested
    // refresh obtains an access token through web_access_token.
    state_.with_locked([&](CalendarState& state) {
      state.slots[slot].refresh_token = std::move(*stored);
      set_slot_status(state, slot, SlotPhase::connected, kConnectedStatus);
    });
    emit_state();
    control.request_refresh();
    return ok();
  }
  if (control.connecting.exchange(true))
    return fail(uncoded, base::sentence("{0} connection is already in progress.", slot_info(slot).label));
  const std::uint64_t generation = control.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Set before the worker starts, so this status cannot overwrite the one the worker ends with.
  state_.with_locked([&](CalendarState& state) {
    set_slot_status(
        state, slot, SlotPhase::authorizing,
        base::sentence("Complete {0} authorization in your browser…", slot < 3 ? "Google" : "Microsoft"));
  });
  emit_state();
  auto started = threads_.spawn(fmt::format("calendar-connect-{}", slot), [this, slot, generation](std::stop_token stop) {
    connect_worker(slot, generation, stop);
  });
  if (!started) {
    // No worker: the slot must not stay connecting.
    control.connecting = false;
    state_.with_locked([&](CalendarState& state) {
      set_slot_status(state, slot, SlotPhase::disconnected, started.error().text());
    });
    emit_state();
    return fail(started.error());
  }
  return ok();
}

// Runs on its own thread and waits for the browser sign-in. Each later step may turn sign_in into
// a failure, so the single state update near the end handles success and every error alike.
void CalendarManager::connect_worker(std::size_t slot, std::uint64_t generation, std::stop_token stop) {
  SlotControl& control = slot_controls_[slot];
  const Remote& remote = *hooks_.remote;
  auto current = [&] { return control.generation.load(std::memory_order_acquire) == generation; };
  // Ends the wait when the thread is asked to stop or when another connect or disconnect has
  // raised the generation.
  const AttemptCancelled cancelled = [&] { return stop.stop_requested() || !current(); };
  Result<CalendarSignIn> sign_in =
      slot < 3 ? google::authorize(remote, cancelled)
               : Result<CalendarSignIn>(microsoft::authorize(remote, cancelled));
  // A newer connect or a disconnect took over: its outcome is the one that counts.
  if (!current()) return;

  // Google slots must not hold the same account twice, so a sign-in without an account is refused.
  // Letter case is ignored: "Pat" and "pat" count as one account.
  if (sign_in && slot < 3) {
    if (!sign_in->account) {
      sign_in = fail(uncoded, "Google did not identify the selected account.");
    } else {
      auto duplicate = state_.with_locked([&](CalendarState& state) {
        for (std::size_t other = 0; other < 3; ++other) {
          const CalendarSlot& slot_state = state.slots[other];
          if (other != slot && slot_state.connected && slot_state.account &&
              base::equals_ignoring_ascii_case(*slot_state.account, *sign_in->account))
            return true;
        }
        return false;
      });
      if (duplicate) sign_in = fail(uncoded, "This Google account is already connected. Choose another account.");
    }
  }
  // Saved before the state changes, so a failed save leaves the slot disconnected with the error
  // shown. The generation is checked under the storage lock for the same reason as in
  // web_access_token.
  if (sign_in) {
    auto hold = control.storage_lock.hold();
    if (!hold) {
      sign_in = fail(hold.error());
    } else if (!current()) {
      return;
    } else if (auto saved = store_authorization(*remote.keychain, data_dir_, slot, sign_in->refresh_token); !saved) {
      sign_in = fail(saved.error());
    }
  }
  bool connected = false;
  state_.with_locked([&](CalendarState& state) {
    // Checked again under the state lock. disconnect raises the generation before clearing the
    // slot under this lock, so tokens written here are either cleared afterwards or not written at
    // all.
    if (!current()) return;
    CalendarSlot& target = state.slots[slot];
    if (!sign_in) {
      target.refresh_token.reset();
      target.access_token.reset();
      set_slot_status(state, slot, SlotPhase::disconnected, sign_in.error().whole_sentence());
      return;
    }
    target.refresh_token = sign_in->refresh_token;
    target.access_token = sign_in->access_token;
    target.access_token_expires_at_ms = sign_in->expires_at_ms;
    target.account = sign_in->account;
    if (sign_in->display_name) target.self_name = sign_in->display_name;
    target.self_addresses = sign_in->addresses;
    set_slot_status(state, slot, SlotPhase::connected, kConnectedStatus);
    connected = true;
  });
  control.connecting = false;
  emit_state();
  if (connected) control.request_refresh();
}

// Clears the local state first, then revokes the Google grant, then removes the stored
// authorization. A failure in the last two steps is returned, yet the slot is disconnected all the
// same.
Result<void> CalendarManager::disconnect(std::size_t slot) {
  SlotControl& control = slot_controls_[slot];
  const std::string_view name = slot_info(slot).label;
  // Done before anything else changes, so a failure here leaves the slot as it was. The account
  // must be read now because the state is cleared below.
  if (slot == 0 && hooks_.remote && hooks_.remote->forget_google_calendar_action) {
    auto account = state_.with_locked([](CalendarState& state) { return state.slots[0].account; });
    if (!hooks_.remote->forget_google_calendar_action(account)) return fail(uncoded, std::string(kGoogleActionsKept));
  }
  // Raised before the state and storage are touched: running sign-ins and token renewals compare
  // against it and drop their results.
  control.generation.fetch_add(1, std::memory_order_acq_rel);
  control.connecting = false;

  const std::int64_t now_ms = base::clock().unix_millis();
  std::optional<std::string> refresh_token;
  std::optional<CalendarMeeting> pending_before;
  std::optional<CalendarMeeting> pending_after;
  state_.with_locked([&](CalendarState& state) {
    pending_before = state.pending;
    CalendarSlot& target = state.slots[slot];
    // Taken out of the state but kept locally, since the revocation below still needs it.
    refresh_token = std::exchange(target.refresh_token, std::nullopt);
    target.access_token.reset();
    target.events.clear();
    target.excluded_keys.clear();
    target.last_checked_ms.reset();
    target.account.reset();
    target.self_name.reset();
    target.self_addresses.clear();
    std::erase_if(state.handled_keys, [slot](const auto& entry) { return entry.second == slot; });
    if (state.linked_slot == slot) {
      state.linked_meeting.reset();
      state.linked_end_ms.reset();
      state.linked_slot.reset();
      state.recording.reset();
    }
    // The slot no longer counts as connected for the merge.
    target.connected = false;
    set_slot_status(state, slot, SlotPhase::disconnected, base::sentence("Disconnecting {0}…", name));
    // Rebuilds the upcoming list and the pending meeting from the slots still connected; another
    // calendar's copy may take the pending meeting over.
    merge_duplicates(state, now_ms);
    pending_after = state.pending;
  });
  // The reminder stays open if the pending meeting is still the same one. When slot 0's copy goes
  // and slot 1's takes its place, the key may differ, but a shared identity key still matches
  // them.
  if (pending_before && hooks_.close_meeting_reminder) {
    bool shares = pending_after && pending_after->key == pending_before->key;
    if (pending_after && !shares)
      for (const std::string& key : pending_after->identity_keys)
        for (const std::string& old_key : pending_before->identity_keys)
          if (key == old_key) shares = true;
    if (!shares) hooks_.close_meeting_reminder();
  }

  // A failed revocation is remembered rather than returned, so the stored authorization is still
  // removed.
  std::optional<std::string> revocation_error;
  if (slot < 3 && refresh_token && hooks_.remote)
    if (auto revoked = google::revoke(*hooks_.remote, *refresh_token); !revoked)
      revocation_error = revoked.error().text();

  std::optional<std::string> removal_error;
  {
    auto hold = control.storage_lock.hold();
    if (!hold) {
      removal_error = hold.error().text();
    } else if (slot == kLocalSlot) {
      if (auto removed = mac_calendar::remove_consent(data_dir_); !removed)
        removal_error = removed.error().text();
    } else if (hooks_.remote) {
      if (auto removed = remove_authorization(*hooks_.remote->keychain, data_dir_, slot); !removed)
        removal_error = removed.error().text();
    }
  }

  base::Sentence said;
  // A removal error outranks a revocation error: an authorization left in storage would let the
  // next connect succeed without a browser sign-in.
  if (removal_error) {
    said = base::sentence("{0} disconnected · {1}", name, *removal_error);
  } else if (revocation_error) {
    said = base::sentence("Disconnected locally · {0}", *revocation_error);
  } else {
    said = base::sentence(kSlotNotConnected, name);
  }
  state_.with_locked(
      [&](CalendarState& state) { set_slot_status(state, slot, SlotPhase::disconnected, said); });
  emit_state();
  if (removal_error) return fail(uncoded, *removal_error);
  if (revocation_error) return fail(uncoded, *revocation_error);
  return ok();
}

}  // namespace corvalune::calendar
