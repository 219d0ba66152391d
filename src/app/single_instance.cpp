#include "src/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "src/app/launch_guard.h"

namespace vexa::desktop::app {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr char kLockFile[] = "instance.lock";
constexpr char kSocketPrefix[] = "com.vexa.deployer/";
constexpr std::size_t kNameBytes = 16;
constexpr char kRequest[] = "show";
constexpr milliseconds kRequestLimit{2000};
// How often a later start waiting for the answer looks for a quit signal.
constexpr milliseconds kQuitCheck{100};
constexpr std::size_t kLineLimit = 4096;

std::string errno_text() { return std::strerror(errno); }

timeval as_timeval(milliseconds t) {
  if (t < milliseconds(1)) t = milliseconds(1);
  return {static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
}

void set_timeouts(int fd, milliseconds receive, milliseconds send) {
  timeval r = as_timeval(receive), s = as_timeval(send);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

// The abstract socket address of `name` (hex): no file, gone with its listener.
socklen_t socket_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string full = std::string(kSocketPrefix) + name;
  std::memcpy(addr.sun_path + 1, full.data(), full.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// One line from `fd`, without its line feed; nothing on a failure, a timeout or
// a line longer than the limit.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < kLineLimit) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

bool write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A text as one line of the answer: control characters become blanks.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

struct Listener {
  UniqueFd fd;
  std::string name;
};

Result<Listener> listen_on_new_name() {
  Listener l{UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), {}};
  if (!l.fd.valid()) return fail("socket: " + errno_text());
  try {
    l.name = random_hex(kNameBytes);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  sockaddr_un addr;
  socklen_t size = socket_address(l.name, addr);
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(l.fd.get(), 8) != 0) {
    return fail("listen: " + errno_text());
  }
  return l;
}

// The name the lock's holder wrote into the file, when it has written one.
std::optional<std::string> holder_name(int lock_fd) {
  char buf[64] = {};
  ssize_t n = ::pread(lock_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string name(buf, static_cast<std::size_t>(n));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.size() != 2 * kNameBytes || name.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

struct Answer {
  bool shown;
  std::string text;
};

// Waits until the answer begins to arrive, at most `limit`; a quit signal ends
// the wait (a first start that is stopped or stuck takes requests in and never
// answers them).
Result<void> wait_for_answer(int fd, milliseconds limit, QuitSignals& quit) {
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return fail("no answer");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kQuitCheck).count()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return fail("poll: " + errno_text());
    if (quit.wait_for(milliseconds(0))) return fail("interrupted");
  }
}

// Waits up to `limit` for the answer.
Result<Answer> ask_to_show(const std::string& name, milliseconds limit, QuitSignals& quit) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket: " + errno_text());
  set_timeouts(fd.get(), limit, std::min(limit, kRequestLimit));
  sockaddr_un addr;
  socklen_t size = socket_address(name, addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0) return fail("connect: " + errno_text());
  if (!same_user(fd.get())) return fail("its socket belongs to another user");
  if (!write_all(fd.get(), std::string(kRequest) + "\n")) return fail("send: " + errno_text());
  if (auto waited = wait_for_answer(fd.get(), limit, quit); !waited) return fail(waited.error());
  auto line = read_line(fd.get());
  if (!line) return fail("no answer");
  if (line->rfind("ok ", 0) == 0) return Answer{true, line->substr(3)};
  if (line->rfind("error ", 0) == 0) return Answer{false, line->substr(6)};
  return fail("an answer it cannot read");
}

void answer_one(int fd, const std::function<Result<std::string>()>& show) {
  if (!same_user(fd)) return;
  set_timeouts(fd, kRequestLimit, kRequestLimit);
  auto request = read_line(fd);
  if (!request) return;
  if (*request != kRequest) {
    write_all(fd, "error unknown request\n");
    return;
  }
  auto shown = show();
  write_all(fd, shown ? "ok " + one_line(*shown) + "\n" : "error " + one_line(shown.error()) + "\n");
}

}  // namespace

Result<InstanceClaim> claim_instance(const fs::path& folder, QuitSignals& quit, milliseconds limit) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path path = folder / kLockFile;
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!lock.valid()) return fail(path.string() + ": " + errno_text());
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(path.string() + ": not a regular file");
  }
  auto deadline = steady_clock::now() + limit;
  std::string why = "it has not named its socket yet";
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_on_new_name();
      if (!listener) return fail(listener.error());
      std::string line = listener->name + "\n";
      if (::ftruncate(lock.get(), 0) != 0 ||
          ::pwrite(lock.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
        return fail(path.string() + ": " + errno_text());
      }
      return InstanceClaim{std::make_unique<SingleInstance>(std::move(lock), std::move(listener->fd)), false, {}};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(path.string() + ": " + errno_text());
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (auto name = holder_name(lock.get()); name && left.count() > 0) {
      auto answer = ask_to_show(*name, left, quit);
      if (answer) return InstanceClaim{nullptr, answer->shown, answer->text};
      why = answer.error();
    }
    if (steady_clock::now() >= deadline) {
      return fail("another vexa-deployer holds " + path.string() + " but does not answer (" + why + ")");
    }
    if (quit.wait_for(milliseconds(100))) return fail("interrupted");
  }
}

SingleInstance::SingleInstance(UniqueFd lock, UniqueFd listener)
    : lock_(std::move(lock)), listener_(std::move(listener)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SingleInstance::~SingleInstance() { stop_serving(); }

void SingleInstance::serve(std::function<Result<std::string>()> show) {
  if (!stop_.valid() || thread_.joinable()) return;  // without a way to stop it, no thread
  thread_ = std::thread([this, show = std::move(show)] {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.valid()) answer_one(peer.get(), show);
    }
  });
  pthread_setname_np(thread_.native_handle(), "vexa-instance");
}

void SingleInstance::stop_serving() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

}  // namespace vexa::desktop::app
