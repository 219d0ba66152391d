// The browser ClientHello the outbound client presents: Chrome 120, kept as
// plain data so that a caller can edit it before the handshake, then applied
// to an OpenSSL handshake as closely as that library allows.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "router/internal/platform/result.h"

namespace vexa::router::transport {

using platform::Fail;
using platform::Result;

// A GREASE placeholder: each connection draws its own GREASE value for it.
inline constexpr uint16_t kGrease = 0x0a0a;
bool IsGrease(uint16_t value);

namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kEcPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kAlpn = 16;
inline constexpr uint16_t kSignedCertificateTimestamp = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kPskKeyExchangeModes = 45;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kApplicationSettings = 17513;
inline constexpr uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

struct HelloExtension {
  uint16_t type = 0;
  std::vector<uint16_t> values;        // groups, signature schemes, versions, key-share groups
  std::vector<std::string> protocols;  // ALPN and ALPS protocol names
  std::vector<uint8_t> bytes;          // point formats, PSK modes, or the raw body of another extension
};

struct ClientHelloProfile {
  std::string name;
  std::vector<uint16_t> cipher_suites;
  std::vector<HelloExtension> extensions;
};

// Chrome 120 as a published TLS fingerprinting library defines it, less the
// certificate-compression extension: OpenSSL 3.0 cannot decode a compressed
// certificate, so advertising it would break handshakes with servers that use it.
ClientHelloProfile Chrome120Profile();

// The profile trimmed to HTTP/1.1: ALPS left out, ALPN reduced to "http/1.1";
// every other extension unchanged and in place. Its name gains "_h1".
Result<void> ForceHTTP1Only(ClientHelloProfile& profile);

// What one handshake needs of a profile beyond the SSL object: the bodies of
// the extensions OpenSSL sends as custom extensions (GREASE, SCT, ECH GREASE).
struct HelloState {
  std::vector<std::vector<uint8_t>> bodies;
};

// A client SSL_CTX set up from the profile, its extensions applied in order;
// the first one that cannot be presented fails it. One context per handshake:
// GREASE values are drawn anew for each connection.
Result<std::shared_ptr<SSL_CTX>> NewHelloContext(const ClientHelloProfile& profile,
                                                 std::shared_ptr<HelloState>* state);

// Per-connection settings of the profile on the SSL object (server name).
Result<void> ApplyHelloToSsl(SSL* ssl, const ClientHelloProfile& profile, const std::string& host);

}  // namespace vexa::router::transport
