// The static router build links with --wrap=getaddrinfo and
// --wrap=gethostbyname, so every call to the C library's resolver lands here.
// Static glibc resolves names through NSS modules that it loads at run time,
// and OpenWrt (musl) has none: such a call would fail in odd ways or crash.
// vexa-core resolves names itself (c-ares); the only callers left are library
// paths it never takes on purpose (OpenSSL's BIO_lookup), and they get a plain
// failure. In the native build nothing refers to these and they stay unused.
#include <netdb.h>

extern "C" int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
  return EAI_FAIL;
}

extern "C" struct hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}
