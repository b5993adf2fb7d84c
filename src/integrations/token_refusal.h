#pragma once
// The kinds of a failed sign-in or token request that callers act on, apart from the OAuth helpers so the
// browser-callback wait can carry one without them.

#include "base/result.h"

namespace corvalune::integrations::oauth {

// Why a token request or an authorization failed, where a caller acts on it. Set where the reply is read,
// from the provider's error code and HTTP status, never from the sentence shown.
enum class TokenRefusal {
  other,
  sign_in_again,       // the grant is gone: the user has to connect again
  admin_required,      // the organisation's administrator has to consent first
  permission_refused,  // the user declined the permission asked for
  rate_limited,        // the endpoint asked us to slow down (HTTP 429)
  unreachable,         // no reply: the request did not reach the endpoint
};
using TokenError = Error<TokenRefusal>;

}  // namespace corvalune::integrations::oauth
