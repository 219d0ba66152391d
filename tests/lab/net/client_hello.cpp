/*
 * Turns the raw bytes of a TLS ClientHello into a ParsedHello. parseClientHello() joins the
 * payloads of the leading handshake records, then walks the message with a bounds-checked Reader
 * and stores each extension as undecoded bytes. The accessors decode an extension only when asked,
 * looking it up by its registered type number, and return an empty result when it is absent. Order
 * is kept throughout, so tests can compare cipher suites and extensions as the client sent them.
 */
#include "tests/lab/net/client_hello.h"

#include <algorithm>

namespace vexa::lab {

namespace {

// A cursor over bytes it does not own, so the vector must outlive it and stay unchanged. Once a
// read passes `end`, ok stays false; a caller can make many reads and check once.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  size_t end;
  bool ok = true;
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos >= end) {
        ok = false;
        return 0;
      }
      // Network byte order: bytes 1 and 2 give 1 << 8 | 2 = 258.
      v = v << 8 | b[pos++];
    }
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    if (pos + n > end) {
      ok = false;
      return {};
    }
    std::vector<uint8_t> out(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
    pos += n;
    return out;
  }
};

// Reads a list of 16-bit values behind a length prefix of len_bytes bytes. Example: 0 4 0 29 0 23
// with offset 0 and a two-byte prefix has len 4, start 2 and stop 6, and gives 29 and 23.
std::vector<uint16_t> u16List(const std::vector<uint8_t>& d, size_t offset, size_t len_bytes) {
  std::vector<uint16_t> out;
  if (d.size() < offset + len_bytes) return out;
  size_t len = 0;
  for (size_t i = 0; i < len_bytes; ++i) len = len << 8 | d[offset + i];
  size_t start = offset + len_bytes;
  // A length beyond the data is cut to what is there, and an odd last byte is ignored.
  size_t stop = std::min(d.size(), start + len);
  for (size_t i = start; i + 2 <= stop; i += 2) out.push_back(static_cast<uint16_t>(d[i] << 8 | d[i + 1]));
  return out;
}

}  // namespace

// Returns the first match if a type is repeated. The pointer leads into `extensions` and is valid
// only while that vector is unchanged.
const HelloExt* ParsedHello::find(uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

std::vector<uint16_t> ParsedHello::extensionTypes() const {
  std::vector<uint16_t> out;
  for (const auto& e : extensions) out.push_back(e.type);
  return out;
}

std::string ParsedHello::serverName() const {
  const auto* e = find(0);
  if (!e || e->data.size() < 5) return "";
  size_t len = static_cast<size_t>(e->data[3] << 8 | e->data[4]);
  return std::string(e->data.begin() + 5, e->data.begin() + 5 + static_cast<long>(len));
}

std::vector<std::string> ParsedHello::alpn() const {
  std::vector<std::string> out;
  const auto* e = find(16);
  if (!e || e->data.size() < 2) return out;
  for (size_t i = 2; i < e->data.size();) {
    size_t n = e->data[i];
    out.emplace_back(e->data.begin() + static_cast<long>(i + 1),
                     e->data.begin() + static_cast<long>(i + 1 + n));
    i += 1 + n;
  }
  return out;
}

std::vector<uint16_t> ParsedHello::groups() const {
  const auto* e = find(10);
  return e ? u16List(e->data, 0, 2) : std::vector<uint16_t>{};
}

std::vector<uint16_t> ParsedHello::signatureAlgorithms() const {
  const auto* e = find(13);
  return e ? u16List(e->data, 0, 2) : std::vector<uint16_t>{};
}

std::vector<uint16_t> ParsedHello::keyShareGroups() const {
  std::vector<uint16_t> out;
  const auto* e = find(51);
  if (!e || e->data.size() < 2) return out;
  // Each entry is a group, a key length and the key. The key is jumped over: with n = 32 the next
  // entry starts 36 bytes on.
  for (size_t i = 2; i + 4 <= e->data.size();) {
    out.push_back(static_cast<uint16_t>(e->data[i] << 8 | e->data[i + 1]));
    size_t n = static_cast<size_t>(e->data[i + 2] << 8 | e->data[i + 3]);
    i += 4 + n;
  }
  return out;
}

std::vector<uint16_t> ParsedHello::supportedVersions() const {
  const auto* e = find(43);
  // This list has a one-byte length prefix, unlike the two-byte one of groups and signature
  // algorithms.
  return e ? u16List(e->data, 0, 1) : std::vector<uint16_t>{};
}

std::vector<uint8_t> ParsedHello::pskModes() const {
  const auto* e = find(45);
  if (!e || e->data.empty()) return {};
  // The first byte is the list's length; the values follow it.
  return std::vector<uint8_t>(e->data.begin() + 1, e->data.end());
}

std::vector<uint8_t> ParsedHello::pointFormats() const {
  const auto* e = find(11);
  if (!e || e->data.empty()) return {};
  return std::vector<uint8_t>(e->data.begin() + 1, e->data.end());
}

std::optional<ParsedHello> parseClientHello(const std::vector<uint8_t>& bytes) {
  // Join the handshake fragments of the leading records.
  std::vector<uint8_t> hs;
  ParsedHello hello;
  // Stops at the first record that is not a handshake (type 22) or is incomplete. What was joined
  // so far may still hold the whole hello.
  for (size_t i = 0; i + 5 <= bytes.size();) {
    if (bytes[i] != 22) break;
    if (hello.record_version == 0)
      hello.record_version = static_cast<uint16_t>(bytes[i + 1] << 8 | bytes[i + 2]);
    size_t len = static_cast<size_t>(bytes[i + 3] << 8 | bytes[i + 4]);
    if (i + 5 + len > bytes.size()) break;
    hs.insert(hs.end(), bytes.begin() + static_cast<long>(i + 5),
              bytes.begin() + static_cast<long>(i + 5 + len));
    i += 5 + len;
  }
  Reader r{hs, 0, hs.size()};
  // Handshake type 1 is ClientHello. Empty input reads as 0 and ends here too.
  if (r.u(1) != 1) return std::nullopt;
  size_t body_len = r.u(3);
  if (!r.ok || body_len + 4 > hs.size()) return std::nullopt;
  // The length excludes the 4-byte header. Moving `end` keeps later reads inside this message,
  // even if another follows in the same records.
  r.end = 4 + body_len;
  hello.legacy_version = static_cast<uint16_t>(r.u(2));
  r.bytes(32);
  hello.session_id_length = r.u(1);
  r.bytes(hello.session_id_length);
  size_t cs_len = r.u(2);
  // cs_len counts bytes, so 4 means two suites. An overlong length adds zeros, but it also clears
  // ok and the hello is rejected below.
  for (size_t i = 0; i < cs_len / 2; ++i) hello.cipher_suites.push_back(static_cast<uint16_t>(r.u(2)));
  size_t cm_len = r.u(1);
  hello.compression_methods = r.bytes(cm_len);
  size_t ext_len = r.u(2);
  size_t ext_end = r.pos + ext_len;
  while (r.ok && r.pos < ext_end) {
    uint16_t type = static_cast<uint16_t>(r.u(2));
    size_t n = r.u(2);
    hello.extensions.push_back(HelloExt{type, r.bytes(n)});
  }
  if (!r.ok) return std::nullopt;
  return hello;
}

}  // namespace vexa::lab
