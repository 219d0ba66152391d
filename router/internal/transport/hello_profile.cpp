#include "router/internal/transport/hello_profile.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace vexa::router::transport {

namespace {

uint16_t RandomGrease() {
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  uint16_t v = static_cast<uint16_t>((r & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

void PutU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// An outer ECH extension that no server can open, as browsers send when they
// have no ECH configuration: HPKE suite from the profile, a random config id,
// a random X25519-sized encapsulated key and a random payload.
std::vector<uint8_t> GreaseEchBody(const HelloExtension& e) {
  uint16_t kdf = e.values.size() > 0 ? e.values[0] : 0x0001;
  uint16_t aead = e.values.size() > 1 ? e.values[1] : 0x0001;
  uint8_t pick = 0;
  RAND_bytes(&pick, 1);
  size_t payload = 128 + 32 * (pick % 4) + 16;  // candidate lengths plus the AEAD tag
  std::vector<uint8_t> body{0};
  PutU16(body, kdf);
  PutU16(body, aead);
  auto id = RandomBytes(1);
  body.push_back(id[0]);
  PutU16(body, 32);
  auto enc = RandomBytes(32);
  body.insert(body.end(), enc.begin(), enc.end());
  PutU16(body, payload);
  auto data = RandomBytes(payload);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

const std::map<uint16_t, int> kGroupNids = {
    {23, NID_X9_62_prime256v1}, {24, NID_secp384r1}, {25, NID_secp521r1}, {29, NID_X25519}, {30, NID_X448}};

const std::map<uint16_t, const char*> kSigalgNames = {{0x0401, "rsa_pkcs1_sha256"},
                                                      {0x0501, "rsa_pkcs1_sha384"},
                                                      {0x0601, "rsa_pkcs1_sha512"},
                                                      {0x0403, "ecdsa_secp256r1_sha256"},
                                                      {0x0503, "ecdsa_secp384r1_sha384"},
                                                      {0x0603, "ecdsa_secp521r1_sha512"},
                                                      {0x0804, "rsa_pss_rsae_sha256"},
                                                      {0x0805, "rsa_pss_rsae_sha384"},
                                                      {0x0806, "rsa_pss_rsae_sha512"},
                                                      {0x0807, "ed25519"},
                                                      {0x0808, "ed448"},
                                                      {0x0201, "rsa_pkcs1_sha1"},
                                                      {0x0203, "ecdsa_sha1"}};

int VersionOf(uint16_t v) {
  switch (v) {
    case 0x0301:
      return TLS1_VERSION;
    case 0x0302:
      return TLS1_1_VERSION;
    case 0x0303:
      return TLS1_2_VERSION;
    case 0x0304:
      return TLS1_3_VERSION;
    default:
      return 0;
  }
}

int AddBody(SSL*, unsigned int, unsigned int context, const unsigned char** out, size_t* outlen, X509*,
            size_t, int*, void* arg) {
  if ((context & SSL_EXT_CLIENT_HELLO) == 0) return 0;
  const auto* body = static_cast<const std::vector<uint8_t>*>(arg);
  *out = body->data();
  *outlen = body->size();
  return 1;
}

// Servers may answer these extensions (an SCT list, ECH retry configurations);
// the client has no use for the answer and accepts it.
int AcceptReply(SSL*, unsigned int, unsigned int, const unsigned char*, size_t, X509*, size_t, int*, void*) {
  return 1;
}

platform::Error Unsupported(uint16_t type) {
  return Fail("tls_hello_extension_unsupported: " + std::to_string(type));
}

std::string Hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

}  // namespace

bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

ClientHelloProfile Chrome120Profile() {
  using namespace ext;
  ClientHelloProfile p;
  p.name = "chrome_120";
  p.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  p.extensions = {
      {kGrease, {}, {}, {}},
      {kServerName, {}, {}, {}},
      {kExtendedMasterSecret, {}, {}, {}},
      {kRenegotiationInfo, {}, {}, {}},
      {kSupportedGroups, {kGrease, 29, 23, 24}, {}, {}},
      {kEcPointFormats, {}, {}, {0}},
      {kSessionTicket, {}, {}, {}},
      {kAlpn, {}, {"h2", "http/1.1"}, {}},
      {kStatusRequest, {}, {}, {}},
      {kSignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}, {}, {}},
      {kSignedCertificateTimestamp, {}, {}, {}},
      {kKeyShare, {kGrease, 29}, {}, {}},
      {kPskKeyExchangeModes, {}, {}, {1}},
      {kSupportedVersions, {kGrease, 0x0304, 0x0303}, {}, {}},
      {kApplicationSettings, {}, {"h2"}, {}},
      {kEncryptedClientHello, {0x0001, 0x0001}, {}, {}},
      {kGrease, {}, {}, {0}},
  };
  return p;
}

Result<void> ForceHTTP1Only(ClientHelloProfile& profile) {
  std::vector<HelloExtension> kept;
  for (auto& e : profile.extensions) {
    if (e.type == ext::kApplicationSettings) continue;
    if (e.type == ext::kAlpn) e.protocols = {"http/1.1"};
    kept.push_back(std::move(e));
  }
  profile.extensions = std::move(kept);
  if (!profile.name.ends_with("_h1")) profile.name += "_h1";
  return {};
}

namespace {

// A client context with nothing of the profile applied yet. The library's own
// chain check is off: the dialer verifies chain, name and pins itself. No
// session is ever stored or offered: a resumed handshake carries no
// certificate to verify and pin.
std::shared_ptr<SSL_CTX> NewClientContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return ctx;
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_NO_ENCRYPT_THEN_MAC);
  return ctx;
}

// The profile's cipher suites in its order, as OpenSSL's two lists name them:
// TLS 1.3 suites and the older ones are configured apart. GREASE values are
// left to the library.
Result<void> ApplyCipherSuites(SSL_CTX* c, const std::vector<uint16_t>& suites) {
  std::string tls13, tls12;
  {
    std::unique_ptr<SSL, decltype(&SSL_free)> probe(SSL_new(c), SSL_free);
    for (uint16_t id : suites) {
      if (IsGrease(id)) continue;
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
      const SSL_CIPHER* cipher = SSL_CIPHER_find(probe.get(), bytes);
      if (cipher == nullptr) return Fail("tls_hello_cipher_unsupported: " + Hex4(id));
      std::string& list = (id >> 8) == 0x13 ? tls13 : tls12;
      list += (list.empty() ? "" : ":") + std::string(SSL_CIPHER_get_name(cipher));
    }
  }
  if (SSL_CTX_set_ciphersuites(c, tls13.c_str()) != 1) return Fail("tls_hello_cipher_unsupported: " + tls13);
  if (!tls12.empty() && SSL_CTX_set_cipher_list(c, tls12.c_str()) != 1)
    return Fail("tls_hello_cipher_unsupported: " + tls12);
  return {};
}

// What the extensions seen so far ask of the context as a whole, settled once
// all are applied.
struct ExtensionsSeen {
  bool ems = false;
  bool ticket = false;
  std::vector<uint16_t> groups;       // supported groups, GREASE left out
  std::vector<uint16_t> key_shares;   // key-share groups, GREASE left out
  std::vector<uint16_t> used_grease;  // GREASE extension types drawn so far
};

Result<void> ApplySupportedGroups(SSL_CTX* c, const HelloExtension& e, ExtensionsSeen& seen) {
  std::vector<int> nids;
  for (uint16_t g : e.values) {
    if (IsGrease(g)) continue;
    auto it = kGroupNids.find(g);
    if (it == kGroupNids.end()) return Fail("tls_hello_group_unsupported: " + std::to_string(g));
    nids.push_back(it->second);
    seen.groups.push_back(g);
  }
  if (SSL_CTX_set1_groups(c, nids.data(), nids.size()) != 1) return Unsupported(e.type);
  return {};
}

Result<void> ApplyAlpn(SSL_CTX* c, const HelloExtension& e) {
  std::vector<unsigned char> wire;
  for (const auto& proto : e.protocols) {
    wire.push_back(static_cast<unsigned char>(proto.size()));
    wire.insert(wire.end(), proto.begin(), proto.end());
  }
  if (SSL_CTX_set_alpn_protos(c, wire.data(), static_cast<unsigned>(wire.size())) != 0)
    return Unsupported(e.type);
  return {};
}

Result<void> ApplySignatureAlgorithms(SSL_CTX* c, const HelloExtension& e) {
  std::string list;
  for (uint16_t s : e.values) {
    auto it = kSigalgNames.find(s);
    if (it == kSigalgNames.end()) return Fail("tls_hello_sigalg_unsupported: " + Hex4(s));
    list += (list.empty() ? "" : ":") + std::string(it->second);
  }
  if (SSL_CTX_set1_sigalgs_list(c, list.c_str()) != 1) return Unsupported(e.type);
  return {};
}

// OpenSSL always offers psk_dhe_ke; psk_ke can only be added beside it.
Result<void> ApplyPskModes(SSL_CTX* c, const HelloExtension& e) {
  if (e.bytes == std::vector<uint8_t>{1}) return {};
  if (e.bytes == std::vector<uint8_t>{0, 1} || e.bytes == std::vector<uint8_t>{1, 0}) {
    SSL_CTX_set_options(c, SSL_OP_ALLOW_NO_DHE_KEX);
    return {};
  }
  return Unsupported(e.type);
}

// The versions offered become the context's range, lowest to highest.
Result<void> ApplySupportedVersions(SSL_CTX* c, const HelloExtension& e) {
  int lo = 0, hi = 0;
  for (uint16_t v : e.values) {
    if (IsGrease(v)) continue;
    int ver = VersionOf(v);
    if (ver == 0) return Fail("tls_hello_version_unsupported: " + Hex4(v));
    if (lo == 0 || ver < lo) lo = ver;
    if (ver > hi) hi = ver;
  }
  if (lo != 0 && (SSL_CTX_set_min_proto_version(c, lo) != 1 || SSL_CTX_set_max_proto_version(c, hi) != 1))
    return Unsupported(e.type);
  return {};
}

// A GREASE extension type of its own for this connection, none drawn twice.
uint16_t DrawGreaseType(std::vector<uint16_t>& used) {
  uint16_t type;
  do {
    type = RandomGrease();
  } while (std::find(used.begin(), used.end(), type) != used.end());
  used.push_back(type);
  return type;
}

// Everything OpenSSL does not build itself goes out as a custom extension
// with its own body. Extensions OpenSSL implements cannot be replaced that way
// (certificate compression, which it also cannot decode, among them).
Result<void> AddCustomExtension(SSL_CTX* c, const HelloExtension& e, ExtensionsSeen& seen,
                                HelloState& state) {
  uint16_t type = e.type;
  if (IsGrease(type)) {
    type = DrawGreaseType(seen.used_grease);
  } else if (type != ext::kSignedCertificateTimestamp && SSL_extension_supported(type)) {
    return Unsupported(type);
  } else if (type == ext::kCompressCertificate) {
    return Unsupported(type);
  }
  state.bodies.push_back(type == ext::kEncryptedClientHello && e.bytes.empty() ? GreaseEchBody(e) : e.bytes);
  unsigned int context = SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO |
                         SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS | SSL_EXT_TLS1_3_CERTIFICATE;
  if (SSL_CTX_add_custom_ext(c, type, context, AddBody, nullptr, &state.bodies.back(), AcceptReply,
                             nullptr) != 1)
    return Unsupported(e.type);
  return {};
}

// One extension of the profile, in its place among the others.
Result<void> ApplyExtension(SSL_CTX* c, const HelloExtension& e, ExtensionsSeen& seen, HelloState& state) {
  switch (e.type) {
    case ext::kServerName:
      return {};  // set per connection
    case ext::kExtendedMasterSecret:
      seen.ems = true;
      return {};
    case ext::kRenegotiationInfo:
      return {};  // OpenSSL signals it with the SCSV cipher value
    case ext::kEcPointFormats:
      return {};  // OpenSSL sends its own list (uncompressed first)
    case ext::kSessionTicket:
      seen.ticket = true;
      return {};
    case ext::kPadding:
      SSL_CTX_set_options(c, SSL_OP_TLSEXT_PADDING);
      return {};
    case ext::kSupportedGroups:
      return ApplySupportedGroups(c, e, seen);
    case ext::kKeyShare:
      for (uint16_t g : e.values)
        if (!IsGrease(g)) seen.key_shares.push_back(g);
      return {};
    case ext::kAlpn:
      return ApplyAlpn(c, e);
    case ext::kStatusRequest:
      SSL_CTX_set_tlsext_status_type(c, TLSEXT_STATUSTYPE_ocsp);
      return {};
    case ext::kSignatureAlgorithms:
      return ApplySignatureAlgorithms(c, e);
    case ext::kPskKeyExchangeModes:
      return ApplyPskModes(c, e);
    case ext::kSupportedVersions:
      return ApplySupportedVersions(c, e);
    default:
      return AddCustomExtension(c, e, seen, state);
  }
}

// What only all the extensions together decide: the options for those left
// out, and whether OpenSSL can send the key shares asked for.
Result<void> SettleExtensions(SSL_CTX* c, const ExtensionsSeen& seen) {
  if (!seen.ems) SSL_CTX_set_options(c, SSL_OP_NO_EXTENDED_MASTER_SECRET);
  if (!seen.ticket) SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  // OpenSSL offers one key share, for the first supported group.
  if (!seen.key_shares.empty() &&
      (seen.groups.empty() || seen.key_shares.front() != seen.groups.front() || seen.key_shares.size() > 1))
    return Unsupported(ext::kKeyShare);
  return {};
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> NewHelloContext(const ClientHelloProfile& profile,
                                                 std::shared_ptr<HelloState>* state_out) {
  std::shared_ptr<SSL_CTX> ctx = NewClientContext();
  if (!ctx) return Fail("tls_context_failed");
  auto state = std::make_shared<HelloState>();
  // Bodies are referenced by pointer from the context: reserve so none moves.
  state->bodies.reserve(profile.extensions.size());
  if (auto applied = ApplyCipherSuites(ctx.get(), profile.cipher_suites); !applied) return applied.err();
  ExtensionsSeen seen;
  for (const auto& e : profile.extensions)
    if (auto applied = ApplyExtension(ctx.get(), e, seen, *state); !applied) return applied.err();
  if (auto settled = SettleExtensions(ctx.get(), seen); !settled) return settled.err();
  *state_out = std::move(state);
  return ctx;
}

Result<void> ApplyHelloToSsl(SSL* ssl, const ClientHelloProfile& profile, const std::string& host) {
  for (const auto& e : profile.extensions) {
    if (e.type != ext::kServerName) continue;
    // Browsers send no server name for an address literal.
    unsigned char buf[16];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) break;
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Unsupported(e.type);
  }
  return {};
}

}  // namespace vexa::router::transport
