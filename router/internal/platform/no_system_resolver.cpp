// The static router build links with --wrap for the C library's name and
// service lookups (cmake/VexaRouterStatic.cmake), so every call lands here.
// Static glibc serves them through NSS modules that it loads at run time, and
// OpenWrt (musl) has none: such a call would fail in odd ways or crash.
// vexa-core resolves names itself (c-ares, with numeric ports only); the only
// callers left are library paths it never takes on purpose (OpenSSL's
// BIO_lookup and BIO_ADDR_hostname_string), and they get a plain failure.
// In the native build nothing refers to these and they stay unused.
#include <netdb.h>

extern "C" int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
  return EAI_FAIL;
}

// Only results of getaddrinfo are freed, and it never returns any.
extern "C" void __wrap_freeaddrinfo(struct addrinfo*) {}

extern "C" int __wrap_getnameinfo(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
  return EAI_FAIL;
}

extern "C" struct hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

extern "C" struct servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

extern "C" int __wrap_getservbyport_r(int, const char*, struct servent*, char*, size_t, struct servent** result) {
  *result = nullptr;
  return 0;
}
