/*
 * Keeps the link's wording as compile-time constants, so code that prints, returns or stores a
 * text shares one spelling. Texts ending in a colon and a space are prefixes for a cause that
 * follows.
 */
#pragma once
// The phone link's fixed texts: command failures, start failures, diagnostics and the settings keys.

#include <string_view>

#include "base/sentence.h"

namespace corvalune::phone_link::text {

inline constexpr std::string_view kStorageUnavailable = "Transcript storage is unavailable.";
inline constexpr std::string_view kTurnOnFirst = "Turn on phone recordings first.";
inline constexpr std::string_view kQrTooLong = "The pairing code is too long for a QR code.";
inline constexpr std::string_view kNoSuchPhone = "No paired phone has that id.";

// A sentence key with a numbered placeholder, unlike the plain prefixes below: the cause goes in
// at {0}.
inline constexpr base::SentenceKey kCouldNotStart = "The phone link could not start: {0}";
inline constexpr std::string_view kReadIdentity = "read the link identity: ";
inline constexpr std::string_view kCreateKey = "create the link key: ";
inline constexpr std::string_view kCreateCertificate = "create the link certificate: ";
inline constexpr std::string_view kReadCertificate = "read the link certificate: ";
inline constexpr std::string_view kReadKey = "read the link key: ";
inline constexpr std::string_view kSaveKey = "save the link key: ";
// A complete cause in itself, so it has no trailing colon.
inline constexpr std::string_view kKeyMissing = "the link key is not in the keychain";
inline constexpr std::string_view kLoadCertificate = "load the link certificate: ";
inline constexpr std::string_view kOpenPort = "open a port: ";
// Leaves its parenthesis open; whatever is appended has to close it.
inline constexpr std::string_view kAdvertise = "advertise the link on this network (DNS-SD ";
inline constexpr std::string_view kNulByte = "nul byte found in provided data at position: ";
inline constexpr std::string_view kRandomUnavailable = "the operating system's random source is unavailable";

inline constexpr std::string_view kSetupFailure = "[corvalune] phone link: ";
// The braces take a value through formatting, so printing this text as it stands would show them.
inline constexpr std::string_view kNoDnsSdDaemon =
    "[corvalune] phone link: no DNS-SD daemon answers ({}); phones reach this computer by the address in "
    "the pairing link";
// import_next() prints this straight before the error's text, which is why the trailing space
// matters.
inline constexpr std::string_view kImportDidNotStart = "[corvalune] phone recording import did not start: ";

inline constexpr std::string_view kDefaultComputerName = "Linux computer";
inline constexpr std::string_view kDefaultIphoneName = "iPhone";
inline constexpr std::string_view kDefaultAndroidName = "Android phone";

// Settings rows.
inline constexpr std::string_view kEnabledKey = "phone_link.enabled";
inline constexpr std::string_view kIdentityKey = "phone_link.identity";
inline constexpr std::string_view kDevicesKey = "phone_link.devices";
// Holds a JSON array of id strings, oldest first, cut to kRememberedIds: with 1001 ids the first
// is dropped. Under another key received_ids() would find nothing, and phones could offer old
// recordings again.
inline constexpr std::string_view kReceivedKey = "phone_link.received";
// The keychain item of the link's private key (its account is the link id).
inline constexpr std::string_view kKeychainService = "digital.yorv.corvalune.phone-link";

// The main window receives the state under this exact name, so sender and listener must change
// together.
inline constexpr std::string_view kStateEvent = "corvalune://phone-link";

}  // namespace corvalune::phone_link::text
