#include "router/internal/transport/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "router/internal/transport/wait.h"

namespace vexa::router::transport {

namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string LookupErrorText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return "no such host";
    case ARES_ESERVFAIL:
      return "server failure";
    case ARES_EREFUSED:
      return "query refused";
    case ARES_ETIMEOUT:
      return "timeout";
    case ARES_ECONNREFUSED:
      return "server unreachable";
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return "bad response";
    default:
      return ares_strerror(status);
  }
}

// The socket hooks: close-on-exec on every socket (the runner starts
// programs from this process), a bounded connect for DNS over TCP, and a
// look at every reply that c-ares would drop without a word.
struct SocketHooks {
  const Budget* lookup;
  std::chrono::milliseconds connect_limit;
  bool malformed_reply = false;
};

ares_socket_t HookSocket(int domain, int type, int protocol, void*) {
  return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int HookClose(ares_socket_t fd, void*) { return ::close(fd); }

int HookConnect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* user) {
  auto* hooks = static_cast<SocketHooks*>(user);
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return -1;
  int type = 0;
  socklen_t type_len = sizeof type;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len);
  if (type != SOCK_STREAM) return 0;
  // c-ares would wait for a TCP connect in its own loop up to the whole lookup
  // limit; the connect to a DNS server has its own, shorter limit.
  auto waited = WaitFd(fd, POLLOUT, hooks->lookup->Capped(hooks->connect_limit, "timeout"));
  if (!waited) {
    errno = ETIMEDOUT;
    return -1;
  }
  int soerr = 0;
  socklen_t soerr_len = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len);
  if (soerr != 0) {
    errno = soerr;
    return -1;
  }
  return 0;
}

ares_ssize_t HookRecvFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                          ares_socklen_t* from_len, void* user) {
  ssize_t n = ::recvfrom(fd, buf, len, flags, from, from_len);
  // c-ares reads UDP with a sender address and the TCP stream without one.
  if (n >= 0 && from != nullptr && IsMalformedDNSReply({static_cast<const char*>(buf), static_cast<size_t>(n)}))
    static_cast<SocketHooks*>(user)->malformed_reply = true;
  return n;
}

ares_ssize_t HookSendv(ares_socket_t fd, const iovec* iov, int iovcnt, void*) {
  return ::writev(fd, iov, iovcnt);
}

const ares_socket_functions kSocketFunctions = {HookSocket, HookClose, HookConnect, HookRecvFrom, HookSendv};

struct LookupState {
  bool finished = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void OnAddrInfo(void* arg, int status, int, ares_addrinfo* info) {
  auto* state = static_cast<LookupState*>(arg);
  state->finished = true;
  state->status = status;
  if (status != ARES_SUCCESS || info == nullptr) {
    if (info) ares_freeaddrinfo(info);
    return;
  }
  for (auto* node = info->nodes; node != nullptr; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (node->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr, text, sizeof text);
    } else if (node->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr, text, sizeof text);
    }
    if (text[0] != '\0') state->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(info);
}

class Channel {
 public:
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }
  ares_channel ch_ = nullptr;
};

// A channel for one lookup: one try, bounded by the lookup's limit, and for a
// dedicated server that server alone, asked for the name as given.
Status OpenChannel(Channel& channel, const ResolverSpec& resolver, const ResolverLimits& limits) {
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  opts.timeout = static_cast<int>(limits.lookup.count());
  opts.tries = 1;
  char dns_only[] = "b";
  if (!resolver.servers.empty()) {
    // A dedicated server answers for the name as given: no search domains of
    // the local network are sent to it, and no hosts file stands in for it.
    mask |= ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS | ARES_OPT_NDOTS | ARES_OPT_FLAGS;
    opts.lookups = dns_only;
    opts.domains = nullptr;
    opts.ndomains = 0;
    opts.ndots = 1;
    // One server only: its SERVFAIL or REFUSED is the answer (there is no
    // other server to try), and is reported as such.
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOCHECKRESP;
  }
  if (int st = ares_init_options(&channel.ch_, &opts, mask); st != ARES_SUCCESS) {
    return Fail(std::string("resolver_init_failed: ") + ares_strerror(st));
  }
  if (!resolver.servers.empty()) {
    std::string csv;
    for (const auto& s : resolver.servers) csv += (csv.empty() ? "" : ",") + DNSServerAddress(s);
    if (int st = ares_set_servers_ports_csv(channel.ch_, csv.c_str()); st != ARES_SUCCESS) {
      return Fail(std::string("resolver_init_failed: ") + ares_strerror(st));
    }
  }
  return {};
}

// A lookup that found nothing after a malformed reply failed for that reply.
Error BadResponse() { return Fail(LookupErrorText(ARES_EBADRESP)); }

// The channel's sockets, each with the events c-ares waits for on it.
std::vector<pollfd> ChannelSockets(const Channel& channel) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(channel.ch_, socks, ARES_GETSOCK_MAXNUM);
  std::vector<pollfd> fds;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short ev = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
    if (ev) fds.push_back(pollfd{socks[i], ev, 0});
  }
  return fds;
}

// Waits for the channel's sockets up to its next timeout, then lets c-ares
// handle what became ready (or the timeouts, when nothing did).
Status PumpChannel(const Channel& channel) {
  std::vector<pollfd> fds = ChannelSockets(channel);
  timeval max_tv{0, 50 * 1000};  // short slices: cancellation is seen promptly
  timeval tv{};
  timeval* next = ares_timeout(channel.ch_, &max_tv, &tv);
  int wait_ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000) + 1;
  int n = ::poll(fds.data(), fds.size(), wait_ms);
  if (n < 0 && errno != EINTR) return Fail("poll: " + platform::ErrnoText(errno));
  if (n <= 0) {
    ares_process_fd(channel.ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return {};
  }
  for (const auto& p : fds) {
    ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
    ares_socket_t w = (p.revents & (POLLOUT | POLLERR)) ? p.fd : ARES_SOCKET_BAD;
    if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel.ch_, r, w);
  }
  return {};
}

// Runs the channel until the lookup finishes; the error that ended it first
// otherwise (the caller's cancellation, the lookup's limit, a failed poll).
std::optional<Error> DriveLookup(const Channel& channel, const LookupState& state, const SocketHooks& hooks,
                                 const Budget& budget, const Context& ctx) {
  while (!state.finished) {
    if (ctx.Done() || Clock::now() >= budget.until) {
      ares_cancel(channel.ch_);
      if (auto err = ctx.Err()) return *err;
      if (hooks.malformed_reply) return BadResponse();
      return Fail(budget.timeout_text, ETIMEDOUT);
    }
    if (auto pumped = PumpChannel(channel); !pumped) return pumped.err();
  }
  return std::nullopt;
}

// The finished lookup's addresses, or what it failed with.
Result<std::vector<std::string>> LookupAnswer(LookupState& state, const SocketHooks& hooks) {
  bool nothing = state.status == ARES_ENODATA || state.status == ARES_ETIMEOUT ||
                 (state.status == ARES_SUCCESS && state.addresses.empty());
  if (nothing && hooks.malformed_reply) return BadResponse();
  if (state.status == ARES_ENODATA) return std::vector<std::string>{};
  if (state.status != ARES_SUCCESS) return Fail(LookupErrorText(state.status));
  return std::move(state.addresses);
}

}  // namespace

bool IsMalformedDNSReply(std::string_view reply) {
  const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
  const size_t n = reply.size();
  if (n < 12) return true;
  if (p[2] & 0x02) return false;  // TC
  auto u16 = [&](size_t at) { return static_cast<unsigned>(p[at] << 8 | p[at + 1]); };
  size_t at = 12;
  auto skip_name = [&] {
    char* name = nullptr;
    long len = 0;
    if (ares_expand_name(p + at, p, static_cast<int>(n), &name, &len) != ARES_SUCCESS) return false;
    ares_free_string(name);
    at += static_cast<size_t>(len);
    return true;
  };
  for (unsigned i = 0, questions = u16(4); i < questions; ++i) {
    if (!skip_name() || at + 4 > n) return true;
    at += 4;
  }
  for (unsigned i = 0, answers = u16(6); i < answers; ++i) {
    if (!skip_name() || at + 10 > n) return true;
    unsigned type = u16(at), klass = u16(at + 2), length = u16(at + 8);
    at += 10;
    if (at + length > n) return true;
    if (klass == 1 && ((type == 1 && length != 4) || (type == 28 && length != 16))) return true;
    at += length;
  }
  return false;
}

std::string DNSServerAddress(std::string_view server) {
  std::string s(server);
  if (!s.empty() && s.front() == '[') return s;  // "[v6]:port"
  auto colon = s.find(':');
  if (colon == std::string::npos) return s + ":53";
  if (s.find(':', colon + 1) == std::string::npos) return s;  // "v4:port"
  return "[" + s + "]:53";
}

std::vector<std::string> PreferIPv4(const std::vector<std::string>& addresses) {
  std::vector<std::string> v4, rest;
  for (const auto& a : addresses) {
    in_addr a4{};
    in6_addr a6{};
    bool is4 = inet_pton(AF_INET, a.c_str(), &a4) == 1 ||
               (inet_pton(AF_INET6, a.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6));
    (is4 ? v4 : rest).push_back(a);
  }
  v4.insert(v4.end(), rest.begin(), rest.end());
  return v4;
}

Result<std::vector<std::string>> LookupWithResolver(const Budget& outer, const ResolverSpec& resolver,
                                                    std::string_view host, const ResolverLimits& limits) {
  InitLibrary();
  Budget budget = outer.Capped(limits.lookup, "timeout");

  // Declared before the channel: its destruction may still call into them.
  LookupState state;
  SocketHooks hooks{&budget, limits.dns_connect};
  Channel channel;
  if (auto opened = OpenChannel(channel, resolver, limits); !opened) return opened.err();
  ares_set_socket_functions(channel.ch_, &kSocketFunctions, &hooks);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  std::string name(host);
  ares_getaddrinfo(channel.ch_, name.c_str(), nullptr, &hints, OnAddrInfo, &state);

  if (auto ended = DriveLookup(channel, state, hooks, budget, *outer.ctx)) return *ended;
  return LookupAnswer(state, hooks);
}

Result<std::vector<std::string>> LookupHostWithFallback(const Budget& outer, const ResolverConfig& config,
                                                        std::string_view host) {
  auto system = LookupWithResolver(outer, ResolverSpec{config.system_servers}, host, config.limits);
  if (system.ok() && !system->empty()) return std::move(system.value());
  // When the caller's own limit or cancellation ended the step, that is the answer.
  auto ended = [&]() { return outer.ctx->Done() || Clock::now() >= outer.until; };
  auto ended_error = [&]() {
    return outer.ctx->Done() ? *outer.ctx->Err() : Fail(outer.timeout_text, ETIMEDOUT);
  };
  if (ended()) return ended_error();

  std::string failures;
  for (const auto& server : config.fallback_servers) {
    auto found = LookupWithResolver(outer, ResolverSpec{{server}}, host, config.limits);
    if (found.ok() && !found->empty()) return std::move(found.value());
    if (ended()) return ended_error();
    if (!found.ok()) failures += (failures.empty() ? "" : " | ") + server + ": " + found.error();
  }
  if (!failures.empty()) return Fail("dns_lookup_failed: " + failures);
  return Fail("dns_no_address: " + std::string(host));
}

}  // namespace vexa::router::transport
