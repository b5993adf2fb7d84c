/*
 * Yields the link's identity, an id, a certificate fingerprint and a ready TLS server context, and
 * creates the identity when none is stored. obtain_identity takes it from the state, from the
 * settings row joined with the keychain, or from create_key_pair. The last two paths meet in the
 * same decoding steps and end in make_tls_config. The id ties the two stores together: it stands
 * in the row and names the key's keychain item. The state is filled last, so a failed call leaves
 * it empty and the next one starts again from storage.
 */
#include "phone_link/identity.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "phone_link/codec.h"
#include "phone_link/texts.h"

namespace corvalune::phone_link {
namespace {

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so that a later
// failure does not report a leftover. An empty queue gives "unknown error".
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Raw DER bytes, which may contain zero bytes; obtain_identity encodes them as base64 before
// storing them.
struct KeyPair {
  std::string cert_der;
  std::string key_der;
};

// On success the caller owns `key` and must free it; on failure it is null. The empty string
// returned only signals success.
Result<std::string> generate_key(EVP_PKEY*& key) {
  key = EVP_EC_gen("P-256");
  if (!key) return fail(uncoded, std::string(text::kCreateKey) + openssl_error());
  return std::string();
}

// Borrows `key` and returns an empty string on failure, which create_key_pair checks for. Because
// `out` starts as null, OpenSSL allocates the buffer, so it has to be released with OPENSSL_free
// after the copy.
std::string pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return {};
  unsigned char* out = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  std::string der;
  if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

Result<KeyPair> create_key_pair() {
  EVP_PKEY* key = nullptr;
  TRY(generate_key(key));
  KeyPair pair;
  pair.key_der = pkcs8_der(key);
  X509* cert = X509_new();
  // Shared exit for failures: both free functions accept null, so it also serves when X509_new
  // gave nothing.
  auto failed = [&]() {
    X509_free(cert);
    EVP_PKEY_free(key);
    return fail(uncoded, std::string(text::kCreateCertificate) + openssl_error());
  };
  if (pair.key_der.empty() || !cert) return failed();
  // Fixed validity, not relative to the creation time: 2026-01-01 to 2046-01-01.
  const std::time_t not_before = 1767225600, not_after = 2398377600;
  X509_NAME* name = X509_NAME_new();
  // The chain stops at the first step that fails. Version 2 means X.509 v3, as the field counts
  // from zero. The same name as subject and issuer marks the certificate as self-signed. Signing
  // must stay last because the signature covers all fields set before it; X509_sign returns the
  // signature's length, hence the test for more than 0.
  const bool built =
      X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert), not_before) &&
      ASN1_TIME_set(X509_getm_notAfter(cert), not_after) && name &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Corvalune"), -1, -1, 0) == 1 &&
      X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1 &&
      X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
  // The certificate holds its own copies of the name, so this one is released whether or not the
  // build succeeded.
  X509_NAME_free(name);
  if (!built) return failed();
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert, &out);
  if (length <= 0) return failed();
  pair.cert_der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

// The row as read, with certificate and key still in base64.
struct StoredIdentity {
  std::string mac_id;
  std::string cert_der_b64;
  std::optional<std::string> key_der_b64;  // only in rows written before the key moved to the keychain
};

Result<StoredIdentity> parse_identity(const std::string& row) {
  auto parsed = base::json::parse(row);
  if (!parsed) return fail(uncoded, std::string(text::kReadIdentity) + parsed.error().text());
  static constexpr std::string_view kNames[] = {"macId", "certDer", "keyDer"};
  auto record = base::json::record_fields(*parsed, kNames);
  if (!record) return fail(uncoded, std::string(text::kReadIdentity) + record.error().text());
  StoredIdentity identity;
  // The field's text, or none when the row leaves it out.
  auto text_of = [&](const char* key) -> Result<std::optional<std::string>> {
    auto it = record->find(key);
    if (it == record->end()) return std::optional<std::string>{};
    // A field that is present must be a string, so a JSON null is an error here and does not count
    // as left out.
    if (!it->is_string())
      return fail(uncoded, std::string(text::kReadIdentity) + "invalid type of field `" + key + "`");
    return std::optional<std::string>(it->get<std::string>());
  };
  // Turns an absent field into an error; TRY leaves only this lambda, and the TRY at each call
  // below passes the error on.
  auto required_text_of = [&](const char* key) -> Result<std::string> {
    auto value = TRY(text_of(key));
    if (!value) return fail(uncoded, std::string(text::kReadIdentity) + "missing field `" + key + "`");
    return std::move(*value);
  };
  identity.mac_id = TRY(required_text_of("macId"));
  identity.cert_der_b64 = TRY(required_text_of("certDer"));
  identity.key_der_b64 = TRY(text_of("keyDer"));
  return identity;
}

// Has no parameter for the key, so rewriting an older row through this function is what removes
// its "keyDer".
std::string identity_row(const std::string& mac_id, const std::string& cert_der_b64) {
  nlohmann::ordered_json row;
  row["macId"] = mac_id;
  row["certDer"] = cert_der_b64;
  return base::json::to_compact_string(row);
}

}  // namespace

Result<std::shared_ptr<TlsConfig>> make_tls_config(const std::string& cert_der, const std::string& key_der) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return fail(uncoded, std::string(text::kLoadCertificate) + openssl_error());
  // The context is handed to the TlsConfig here; no path below frees it directly.
  auto config = std::make_shared<TlsConfig>(context);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  // A client certificate is asked for but never required, and any is taken: it is self-signed, and what
  // counts is only whether a paired phone presented it before (the handshake proves the phone holds its
  // key). Phones that present none are served as before.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // OpenSSL refuses to resume a session on a server that asks for client certificates unless this
  // context is set. The terminating zero is left out: 20 bytes, within the limit of 32.
  static constexpr unsigned char kSessionContext[] = "corvalune-phone-link";
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  // A phone that stops mid-upload and closes its side without a TLS close must still hear "timeout": an
  // unexpected end of the stream reads as the end, not as a fatal error that forbids the reply.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a separate variable;
  // the key below is read the same way.
  const auto* cert_bytes = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* cert = d2i_X509(nullptr, &cert_bytes, static_cast<long>(cert_der.size()));
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key_der.size()));
  // Unreadable DER leaves a null pointer and ends the chain. A key that does not belong to the
  // certificate fails here too, for instance when row and keychain no longer match.
  const bool loaded = cert && key && SSL_CTX_use_certificate(context, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
  // The context keeps its own references, so these are dropped on success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) return fail(uncoded, std::string(text::kLoadCertificate) + openssl_error());
  return config;
}

Result<LinkIdentity> obtain_identity(PhoneLink& link, LinkState& state) {
  if (state.identity) return *state.identity;
  // Checked before the row is read: without a keychain even an older row that still holds its key
  // is not used.
  auto keychain = link.options.keychain;
  if (!keychain)
    return fail(uncoded, std::string(text::kSaveKey) + std::string(platform::kKeychainUnavailable) + "none");
  const std::optional<std::string> row = TRY(link.settings.load(text::kIdentityKey));

  StoredIdentity stored;
  std::string key_der_b64;
  if (row) {
    // A damaged identity is never replaced automatically: the phones paired with it would be lost.
    stored = TRY(parse_identity(*row));
    // Only a check, the decoded bytes are dropped: a damaged certificate must stop the call before
    // the keychain or the row is changed.
    if (auto cert = base64_decode(stored.cert_der_b64); !cert)
      return fail(uncoded, std::string(text::kReadCertificate) + cert.error().text());
    if (stored.key_der_b64) {
      if (auto key = base64_decode(*stored.key_der_b64); !key)
        return fail(uncoded, std::string(text::kReadKey) + key.error().text());
      // An older row still holds the key: move it to the keychain, then drop it from the row.
      if (auto saved = keychain->save(text::kKeychainService, stored.mac_id, *stored.key_der_b64); !saved)
        return fail(uncoded, std::string(text::kSaveKey) + saved.error().text());
      // Must follow the keychain save. If this write fails, the row still has the key and the next
      // call takes this branch again; in the reverse order a failure between the two could lose
      // the only copy.
      TRY(link.settings.save(text::kIdentityKey, identity_row(stored.mac_id, stored.cert_der_b64)));
      key_der_b64 = *stored.key_der_b64;
    } else {
      auto key = keychain->load(text::kKeychainService, stored.mac_id);
      if (!key) return fail(uncoded, std::string(text::kReadKey) + key.error().text());
      // The load worked but found no item. That is an error and not a reason for a new key, since
      // the stored certificate fits only the old one.
      if (!*key) return fail(uncoded, std::string(text::kReadKey) + std::string(text::kKeyMissing));
      key_der_b64 = **key;
    }
  } else {
    const KeyPair pair = TRY(create_key_pair());
    stored.mac_id = base::base64url_encode(random_bytes(16));
    stored.cert_der_b64 = base::base64_encode(pair.cert_der);
    key_der_b64 = base::base64_encode(pair.key_der);
    // The key is saved before the row, because a row without its key would make each later call
    // fail, whereas a key without a row does not stop a new identity from being created.
    if (auto saved = keychain->save(text::kKeychainService, stored.mac_id, key_der_b64); !saved)
      return fail(uncoded, std::string(text::kSaveKey) + saved.error().text());
    if (auto saved = link.settings.save(text::kIdentityKey, identity_row(stored.mac_id, stored.cert_der_b64));
        !saved) {
      // Undoes the keychain save as far as possible; the caller gets the error of the settings
      // write, not that of the removal.
      base::ignore_failure(keychain->remove(text::kKeychainService, stored.mac_id),
                           "an orphaned key item holds nothing usable without its certificate");
      return fail(saved.error());
    }
  }

  // Both branches arrive here with base64 text. For a key loaded from the keychain this is the
  // first decoding, so a damaged item shows up here.
  auto cert_der = base64_decode(stored.cert_der_b64);
  if (!cert_der) return fail(uncoded, std::string(text::kReadCertificate) + cert_der.error().text());
  auto key_der = base64_decode(key_der_b64);
  if (!key_der) return fail(uncoded, std::string(text::kReadKey) + key_der.error().text());

  LinkIdentity identity;
  identity.mac_id = stored.mac_id;
  // Hashes the DER bytes, not their base64 text, so the fingerprint changes only with the
  // certificate.
  identity.fingerprint = base::base64url_encode(sha256_raw(*cert_der));
  identity.tls_config = TRY(make_tls_config(*cert_der, *key_der));
  state.identity = identity;
  return identity;
}

}  // namespace corvalune::phone_link
