// The fields of a captured TLS ClientHello, as a test reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::lab {

struct HelloExt {
  uint16_t type;
  std::vector<uint8_t> data;
};

struct ParsedHello {
  uint16_t record_version = 0;
  uint16_t legacy_version = 0;
  size_t session_id_length = 0;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods;
  std::vector<HelloExt> extensions;

  const HelloExt* find(uint16_t type) const;
  std::vector<uint16_t> extensionTypes() const;
  std::string serverName() const;
  std::vector<std::string> alpn() const;
  std::vector<uint16_t> groups() const;
  std::vector<uint16_t> signatureAlgorithms() const;
  std::vector<uint16_t> keyShareGroups() const;
  std::vector<uint16_t> supportedVersions() const;
  std::vector<uint8_t> pskModes() const;
  std::vector<uint8_t> pointFormats() const;
};

// Parses the ClientHello from the first bytes a client sent (one or more TLS records).
std::optional<ParsedHello> parseClientHello(const std::vector<uint8_t>& bytes);

}  // namespace vexa::lab
