#include "router/internal/transport/tls_dial.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "router/internal/platform/event_log.h"

namespace vexa::router::transport {

namespace {

using StorePtr = std::shared_ptr<X509_STORE>;

// The system's trusted roots, found as on the router as well: SSL_CERT_FILE
// or the first usual bundle, and SSL_CERT_DIR or the usual folders. The
// library's compiled-in folder does not exist on the router.
StorePtr LoadRoots() {
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  const char* file_env = std::getenv("SSL_CERT_FILE");
  const char* dir_env = std::getenv("SSL_CERT_DIR");
  std::vector<std::string> files;
  if (file_env && *file_env) {
    files = {file_env};
  } else {
    files = {"/etc/ssl/certs/ca-certificates.crt",
             "/etc/pki/tls/certs/ca-bundle.crt",
             "/etc/ssl/ca-bundle.pem",
             "/etc/pki/tls/cacert.pem",
             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
             "/etc/ssl/cert.pem"};
  }
  for (const auto& f : files) {
    if (X509_STORE_load_file(store.get(), f.c_str()) == 1) break;
  }
  std::vector<std::string> dirs;
  if (dir_env && *dir_env) {
    std::string all = dir_env;
    size_t start = 0;
    while (start <= all.size()) {
      size_t colon = all.find(':', start);
      if (colon == std::string::npos) colon = all.size();
      if (colon > start) dirs.push_back(all.substr(start, colon - start));
      start = colon + 1;
    }
  } else {
    dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  }
  for (const auto& d : dirs) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) X509_STORE_load_path(store.get(), d.c_str());
  }
  ERR_clear_error();
  return store;
}

// Loaded once and kept while the environment that chose it stays the same.
StorePtr SystemRoots() {
  static std::mutex mu;
  static StorePtr store;
  static std::string key;
  const char* f = std::getenv("SSL_CERT_FILE");
  const char* d = std::getenv("SSL_CERT_DIR");
  std::string now_key = std::string(f ? f : "") + "\n" + (d ? d : "");
  std::lock_guard<std::mutex> lock(mu);
  if (!store || key != now_key) {
    store = LoadRoots();
    key = now_key;
  }
  return store;
}

std::vector<X509*> PeerChain(SSL* ssl) {
  std::vector<X509*> out;
  STACK_OF(X509)* sk = SSL_get_peer_cert_chain(ssl);  // the client side includes the leaf
  for (int i = 0; sk && i < sk_X509_num(sk); ++i) out.push_back(sk_X509_value(sk, i));
  return out;
}

}  // namespace

std::string SPKIPin(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

Result<void> VerifyPeerChain(const std::string& host, const std::optional<HostPolicy>& policy,
                             const std::vector<X509*>& chain) {
  if (chain.empty()) return Fail("tls_no_peer_cert");
  StorePtr roots = SystemRoots();
  auto free_stack = [](STACK_OF(X509) * sk) { sk_X509_free(sk); };
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> untrusted(sk_X509_new_null(), free_stack);
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i]);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  if (!vctx || X509_STORE_CTX_init(vctx.get(), roots.get(), chain[0], untrusted.get()) != 1)
    return Fail("tls_verify_failed: " + TLSErrorText());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (X509_verify_cert(vctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(vctx.get());
    ERR_clear_error();
    return Fail(std::string("tls_verify_failed: ") + X509_verify_cert_error_string(err));
  }
  if (!policy || policy->pins.empty()) return {};
  for (X509* cert : chain) {
    std::string pin = SPKIPin(cert);
    for (const auto& want : policy->pins) {
      if (pin == want) return {};
    }
  }
  return Fail("tls_pin_mismatch: host=" + host + " policy=" + policy->name);
}

bool IsSoftPinMismatch(const std::string& error) {
  return error.find("tls_pin_mismatch") != std::string::npos;
}

void AppendTLSLog(const std::string& path, platform::Clock& clock, const std::string& text) {
  platform::AppendEventLog(path, platform::FormatLocalTime(clock.Now()) + " " + text + "\n");
}

Result<std::unique_ptr<Conn>> HandshakeTLS(const Budget& budget, const TlsSettings& tls, UniqueFd tcp,
                                           const std::string& host) {
  // The browser's hello, trimmed so that the server can only choose HTTP/1.1.
  ClientHelloProfile hello = *tls.profile;
  if (auto forced = ForceHTTP1Only(hello); !forced) return forced.err();
  std::shared_ptr<HelloState> state;
  auto ctx = NewHelloContext(hello, &state);
  if (!ctx) return ctx.err();
  auto conn = std::make_unique<Conn>(std::move(tcp));
  if (auto shook = conn->Handshake(budget, ctx.value(), state, hello, host); !shook) return shook.err();
  std::optional<HostPolicy> policy = tls.pins->Resolve(host);
  auto verified = VerifyPeerChain(host, policy, PeerChain(conn->ssl()));
  if (verified) return conn;
  if (IsSoftPinMismatch(verified.error())) {
    AppendTLSLog(tls.log_path, *tls.clock,
                 "pin_mismatch_ignored host=" + host + " detail=" + verified.error());
    return conn;
  }
  return verified.err();
}

Dialers MakeDialers(DialConfig dial, TlsSettings tls) {
  Dialers d;
  d.tcp = [dial](const Budget& budget, std::string_view address) {
    return DialContext(budget, dial, address);
  };
  d.tls = [tls](const Budget& budget, UniqueFd tcp, const std::string& host) {
    return HandshakeTLS(budget, tls, std::move(tcp), host);
  };
  return d;
}

Result<std::unique_ptr<Conn>> DialTLSContext(const Budget& budget, const DialConfig& dial,
                                             const TlsSettings& tls, std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return parts.err();
  auto tcp = DialContext(budget, dial, address);
  if (!tcp) return tcp.err();
  return HandshakeTLS(budget, tls, std::move(tcp.value()), parts->first);
}

}  // namespace vexa::router::transport
