/*
 * Makes P-256 keys and certificates with OpenSSL and writes them as PEM files. The constructor
 * builds a self-signed CA; issue() then makes a leaf with a fresh key, signs it with the CA's key
 * or its own, and returns the two file paths with the pin of its public key. Both use newCert()
 * for the basic fields and addExt() for extensions, and sign last, because the signature covers
 * all that was set before.
 */
#include "tests/lab/net/test_pki.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace vexa::lab {

namespace {

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("test pki: extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& cn, long serial, long nb_days, long na_days) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Days are offsets from now: -2 gives -172800 seconds, two days ago.
  X509_gmtime_adj(X509_getm_notBefore(x), nb_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), na_days * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return x;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("test pki: cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

std::string pinOf(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  // 32 digest bytes become 44 base64 characters plus a zero byte, which fits; n leaves the zero
  // out.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

}  // namespace

TestPki::TestPki(std::string dir) : dir_(std::move(dir)), ca_file_(dir_ + "/ca.pem") {
  ca_key_ = EVP_EC_gen("P-256");
  // Each CA has its own name: a stranger CA must not be mistaken for the trusted one.
  static int made = 0;
  // Backdated by two days, so a leaf with the default start of one day ago falls inside the CA's
  // validity.
  ca_cert_ = newCert(ca_key_, "vexa test CA " + std::to_string(::getpid()) + "-" + std::to_string(++made),
                     serial_++, -2, 3650);
  X509_set_issuer_name(ca_cert_, X509_get_subject_name(ca_cert_));
  addExt(ca_cert_, ca_cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca_cert_, ca_cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca_cert_, ca_cert_, NID_subject_key_identifier, "hash");
  X509_sign(ca_cert_, ca_key_, EVP_sha256());
  writePem(ca_file_, ca_cert_, nullptr);
}

TestPki::~TestPki() {
  X509_free(ca_cert_);
  EVP_PKEY_free(ca_key_);
}

std::string TestPki::caPin() const { return pinOf(ca_cert_); }

IssuedCert TestPki::issue(const LeafSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = newCert(key, spec.names.empty() ? "leaf" : spec.names[0], serial_++, spec.not_before_days,
                       spec.not_after_days);
  // The issuer's name and the signing key must be chosen alike, or the signature would not verify.
  X509* issuer = spec.self_signed ? leaf : ca_cert_;
  X509_set_issuer_name(leaf, X509_get_subject_name(issuer));
  std::string san;
  for (const auto& n : spec.names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  addExt(leaf, issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExt(leaf, issuer, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) addExt(leaf, issuer, NID_subject_alt_name, san);
  X509_sign(leaf, spec.self_signed ? key : ca_key_, EVP_sha256());
  // A second leaf with the same file_stem overwrites the first one's files.
  IssuedCert out{dir_ + "/" + spec.file_stem + ".pem", dir_ + "/" + spec.file_stem + ".key", pinOf(leaf)};
  writePem(out.cert_file, leaf, nullptr);
  writePem(out.key_file, nullptr, key);
  X509_free(leaf);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace vexa::lab
