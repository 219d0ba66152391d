// TestPki: a throw-away certificate authority for the test world. Its CA file
// is what a test trusts through SSL_CERT_FILE; the production trust path is
// never touched.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace vexa::lab {

struct IssuedCert {
  std::string cert_file;  // leaf (and any chain sent with it), PEM
  std::string key_file;   // its private key, PEM
  std::string spki_pin;   // base64 SHA-256 of the leaf's SubjectPublicKeyInfo
};

class TestPki {
 public:
  // Writes the CA into `dir` (ca.pem).
  explicit TestPki(std::string dir);
  ~TestPki();

  const std::string& caFile() const { return ca_file_; }
  std::string caPin() const;

  struct LeafSpec {
    std::string file_stem;
    std::vector<std::string> names;  // DNS names or IP addresses
    long not_before_days = -1;
    long not_after_days = 30;
    bool self_signed = false;  // signed by its own key instead of the CA
  };
  IssuedCert issue(const LeafSpec& spec);

 private:
  std::string dir_;
  std::string ca_file_;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  long serial_ = 1;
};

}  // namespace vexa::lab
