#pragma once
// The link's long-lived identity: a random link id and a self-signed ECDSA P-256 certificate. The row
// "phone_link.identity" keeps the id and the certificate; the private key lives only in the keychain (a
// row would travel with every history export).

#include "base/result.h"
#include "phone_link/link.h"

namespace corvalune::phone_link {

// The identity already loaded, else the stored one, else a new one saved first. Called with the link
// lock held (by start). Failure texts are those the view shows after "The phone link could not start: ".
Result<LinkIdentity> obtain_identity(PhoneLink& link, LinkState& state);

// The TLS server configuration from a DER certificate and a PKCS#8 DER key.
Result<std::shared_ptr<TlsConfig>> make_tls_config(const std::string& cert_der, const std::string& key_der);

}  // namespace corvalune::phone_link
