// DialTLSContext: TLS connections of the outbound client. It presents the
// browser hello, verifies chain and host name against the system's roots
// itself, then checks the host's pin policy: a verified chain that matches no
// pin is used anyway and the mismatch is logged.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/clock.h"
#include "router/internal/transport/conn.h"
#include "router/internal/transport/dial.h"
#include "router/internal/transport/hello_profile.h"
#include "router/internal/transport/http_client.h"
#include "router/internal/transport/pins.h"

namespace vexa::router::transport {

inline constexpr const char* kTLSLogPath = "/tmp/mihomo-tls.log";

struct TlsSettings {
  const ClientHelloProfile* profile;  // edited by the owner before handshakes, read by each dial
  PolicySource* pins;
  std::string log_path = kTLSLogPath;
  platform::Clock* clock = &platform::SystemClock();
};

// The TLS steps over a connected TCP connection (also used inside a proxy tunnel).
Result<std::unique_ptr<Conn>> HandshakeTLS(const Budget& budget, const TlsSettings& tls, UniqueFd tcp,
                                           const std::string& host);

Result<std::unique_ptr<Conn>> DialTLSContext(const Budget& budget, const DialConfig& dial,
                                             const TlsSettings& tls, std::string_view address);

// `chain`: the certificates the server sent, leaf first.
Result<void> VerifyPeerChain(const std::string& host, const std::optional<HostPolicy>& policy,
                             const std::vector<X509*>& chain);

bool IsSoftPinMismatch(const std::string& error);

// base64 (standard, padded) of SHA-256 of the certificate's DER SubjectPublicKeyInfo.
std::string SPKIPin(X509* cert);

// The dialers of an HttpClient: DialContext for TCP, the TLS steps above for TLS.
Dialers MakeDialers(DialConfig dial, TlsSettings tls);

// Appends "<local time> <text>\n" to the log; a log that cannot be opened loses the line.
void AppendTLSLog(const std::string& path, platform::Clock& clock, const std::string& text);

}  // namespace vexa::router::transport
