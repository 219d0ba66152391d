/*
 * Answers the local API's requests from one table of routes. Match picks the row for a path,
 * AllowMethods checks the method against that row, and the row's handler does the rest. Most
 * handlers take their input from the query or the JSON body, make one call on the service API and
 * pass the encoded result to JSON. The handlers do not refuse a method themselves, so AllowMethods
 * has to come before them. The service reference and the options are set at construction and only
 * read here.
 */
#include "router/internal/daemon/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "router/internal/contract/requests.h"
#include "router/internal/contract/responses.h"
#include "router/internal/daemon/request_url.h"
#include "router/internal/platform/text.h"

namespace vexa::router::daemon {

using platform::Context;

namespace {

constexpr std::string_view kGet = "GET", kPost = "POST";

// A body that could not be read, or that is not JSON, is the empty request;
// a member of the wrong type stays empty while the others are taken.
template <class Record>
Record DecodeJSON(const Request& req) {
  Record record;
  // The cast drops the parse result, so a handler cannot tell a missing body from a bad one and
  // calls the service either way.
  if (req.body) (void)contract::ReadJson(*req.body, record);
  return record;
}

Response LifecycleReply(const service::LifecycleResult& r) {
  return Server::JSON(contract::EncodeJson(contract::OKResponse{r.ok, r.message}));
}

// A query flag is set only by the exact value "1", blanks around it aside.
bool QueryFlag(const Request& req, std::string_view key) {
  // Values such as "true" or "01" leave the flag unset, as does a missing key.
  return platform::TrimSpace(QueryValue(req.raw_query, key)) == "1";
}

// The pack, read whole and then removed, so it can be fetched once. It lies
// in /tmp, where anyone can plant a file: only a regular file of our own is
// sent, never one reached through a link, and a FIFO cannot stall the read.
std::optional<std::string> TakePack(const std::string& path) {
  // O_NOFOLLOW fails the open when the last path component is a symlink. O_NONBLOCK lets the open
  // of a FIFO return without a writer, so that the type check below can turn it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> data;
  struct stat st;
  // The checks look at the open descriptor, not the path, so the file that passes them is the one
  // that is read, even if the path is renamed meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    std::string bytes;
    // The size is only a hint that saves reallocations; the loop reads on to the end of the file.
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    // Zero means end of file. A read error gives -1 and leaves `data` empty, so a partial pack is
    // never sent.
    if (n == 0) data = std::move(bytes);
  }
  ::close(fd);
  // Leaving here keeps a pack that failed to read on disk, and ensures that `st` was filled before
  // it is compared below.
  if (!data) return std::nullopt;
  // Remove the file we read, not one that took its place meanwhile.
  struct stat now;
  // An inode number is unique only within its device, so both are compared. A failed unlink is
  // ignored: the bytes are already read and still go out.
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) ::unlink(path.c_str());
  return data;
}

}  // namespace

// A friend of Server, because the rows point to its private handlers.
struct RouteTable {
  using S = Server;
  static const std::vector<Route>& Get() {
    // Built once, on first use, and never freed, so a request still running while the program ends
    // can go on using its row.
    static const auto* routes = [] {
      // The "/" row has to stay first: Match falls back to the front row. The order of the methods
      // in a row is the order in the Allow header.
      auto* r = new std::vector<Route>{
          {"/", {}, false, false, &S::HandleRoot, /*quick=*/true},
          {"/config", {kGet, kPost}, true, false, &S::HandleConfig},
          {"/dev", {kGet, kPost}, true, false, &S::HandleDev},
          {"/login", {kPost}, true, true, &S::HandleLogin},
          {"/services", {kGet, kPost}, true, true, &S::HandleServices},
          {"/plan", {kPost}, true, true, &S::HandlePlan},
          {"/logout", {kPost}, true, false, &S::HandleLogout},
          {"/status", {kPost, kGet}, true, true, &S::HandleStatus},
          {"/proxies", {kGet, kPost}, true, false, &S::HandleProxies},
          {"/restore", {kPost}, true, false, &S::HandleRestore},
          {"/settings", {kPost}, true, true, &S::HandleSettings},
          {"/diag", {kPost}, true, false, &S::HandleDiag},
          {"/diag_download", {kGet}, false, false, &S::HandleDiagDownload},
      };
      // Each lifecycle action is a POST route of its own (service/api.h's table).
      for (const auto& a : service::kLifecycleActions) r->push_back({a.path, {kPost}, true, false, &S::HandleLifecycle});
      r->push_back({"/healthz", {}, false, false, &S::HandleHealthz, /*quick=*/true});
      return r;
    }();
    return *routes;
  }
};

// Only a reference to `api` is kept, so it must outlive the server.
Server::Server(service::API& api, ServerOptions options) : api_(api), options_(std::move(options)) {}

// The comparison is exact: "/config/" or "/Config" finds no row and gets the "/" row, so an
// unknown path is answered with the endpoint list and not a 404. The reference stays valid because
// the table is never freed.
const Route& Server::Match(std::string_view path) const {
  const auto& routes = RouteTable::Get();
  for (const auto& r : routes)
    if (r.path == path) return r;
  return routes.front();
}

std::optional<Response> Server::AllowMethods(const Route& route, const Request& req) const {
  if (route.methods.empty()) return std::nullopt;
  // GET does not imply HEAD: a HEAD request to "/config" gets a 405 with "GET, POST" in Allow.
  for (auto m : route.methods)
    if (m == req.method) return std::nullopt;
  std::string allow;
  for (auto m : route.methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  Response reply = PlainText(405, "Method Not Allowed");
  // Headers are sent in order, so this puts Allow ahead of the two that PlainText sets.
  reply.headers.insert(reply.headers.begin(), {"Allow", allow});
  return reply;
}

// A request for "/diag" with a blank source header is logged with source "daemon" and operation
// "diag". Nothing is returned: a log that cannot be opened does not stop the request.
void Server::AppendAudit(const Request& req) const {
  platform::AppendAudit(*options_.clock, RequestSource(req.source), RouteOperation(req.path), options_.audit_path);
}

// For example, "/a/b/" becomes "a_b".
std::string Server::RouteOperation(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "root";
  std::string op(path);
  for (char& c : op)
    if (c == '/') c = '_';
  return op;
}

std::string Server::RequestSource(std::string_view header) {
  std::string source = platform::TrimSpace(header);
  return source.empty() ? "daemon" : source;
}

Response Server::JSON(const platform::Result<std::string>& encoded) {
  // The encoder's own error text is not passed on; the client sees only this fixed word.
  if (!encoded) return PlainText(500, "internal_error");
  return Response{200, {{"Content-Type", "application/json"}}, *encoded};
}

Response Server::PlainText(int status, std::string_view text) {
  return Response{status,
               {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
               std::string(text) + "\n"};
}

Response Server::HandleRoot(const Request&, const Context&) {
  // Encoded on the first request and kept for good; JSON copies the bytes into each reply. The
  // list is written by hand, apart from RouteTable, so a route added there shows up here only when
  // it is added here too.
  static const auto* encoded = new platform::Result<std::string>(contract::EncodeJson(nlohmann::json{
      {"endpoints",
       {"/config", "/dev", "/login", "/services", "/plan", "/logout", "/status", "/proxies", "/restore", "/settings",
        "/diag", "/diag_download", "/healthz"}},
      {"ok", true}}));
  return JSON(*encoded);
}

// The service is not asked, so this reply shows that the daemon answers requests and says nothing
// about the state of the service.
Response Server::HandleHealthz(const Request&, const Context&) {
  static const auto* encoded = new platform::Result<std::string>(contract::EncodeJson(nlohmann::json{{"ok", true}}));
  return JSON(*encoded);
}

Response Server::HandleConfig(const Request&, const Context& ctx) { return JSON(contract::EncodeJson(api_.Config(ctx))); }
Response Server::HandleDev(const Request&, const Context& ctx) { return JSON(contract::EncodeJson(api_.Dev(ctx))); }

Response Server::HandleLogin(const Request& req, const Context& ctx) {
  auto in = DecodeJSON<contract::LoginRequest>(req);
  return JSON(contract::EncodeJson(api_.Login(ctx, in.email, in.token)));
}

Response Server::HandleServices(const Request& req, const Context& ctx) {
  // Only the query value is trimmed here; a userid from the body is passed on as decoded.
  std::string userid = req.method == kGet ? platform::TrimSpace(QueryValue(req.raw_query, "userid"))
                                          : DecodeJSON<contract::ServicesRequest>(req).userid;
  return JSON(contract::EncodeJson(api_.Services(ctx, userid)));
}

Response Server::HandlePlan(const Request& req, const Context& ctx) {
  auto in = DecodeJSON<contract::PlanSelectRequest>(req);
  return JSON(contract::EncodeJson(api_.PlanSelect(ctx, in.plan_id)));
}

Response Server::HandleLogout(const Request&, const Context& ctx) { return JSON(contract::EncodeJson(api_.Logout(ctx))); }

Response Server::HandleStatus(const Request& req, const Context& ctx) {
  contract::StatusRequest in;
  // The values from the query are passed on untrimmed, and a key that differs from its member's
  // name, such as "currentRegion", has to be mapped by hand.
  if (req.method == kGet) {
    in.switch_ = QueryValue(req.raw_query, "switch");
    in.mode = QueryValue(req.raw_query, "mode");
    in.region = QueryValue(req.raw_query, "region");
    in.current_region = QueryValue(req.raw_query, "currentRegion");
  } else {
    in = DecodeJSON<contract::StatusRequest>(req);
  }
  return JSON(contract::EncodeJson(api_.Status(ctx, in.switch_, in.mode, in.region, in.current_region)));
}

Response Server::HandleProxies(const Request&, const Context& ctx) {
  return JSON(contract::EncodeJson(api_.Proxies(ctx)));
}
Response Server::HandleRestore(const Request&, const Context& ctx) {
  return JSON(contract::EncodeJson(api_.Restore(ctx)));
}

Response Server::HandleSettings(const Request& req, const Context& ctx) {
  auto in = DecodeJSON<contract::SettingsRequest>(req);
  return JSON(contract::EncodeJson(api_.Settings(ctx, in.proxy_backend, in.tun_device, in.tproxy_port)));
}

Response Server::HandleDiag(const Request&, const Context& ctx) { return JSON(contract::EncodeJson(api_.Diag(ctx))); }

Response Server::HandleDiagDownload(const Request& req, const Context&) {
  // An unknown id and a pack that cannot be taken give the same 404. TakePack removes the file it
  // read, so repeating a download normally ends there too.
  auto pack = api_.DiagDownloadPath(platform::TrimSpace(QueryValue(req.raw_query, "id")));
  std::optional<std::string> data;
  if (pack.found) data = TakePack(pack.path);
  if (!data) return PlainText(404, "Not Found");
  return Response{200,
               {{"Content-Type", "application/octet-stream"},
                {"Content-Disposition", "attachment; filename=\"vexa-luci-log.pack\""}},
               std::move(*data)};
}

// One handler serves every lifecycle row. A row holds no link to its action, so the action is
// found again by path; one without a flag name gets false whatever the query says.
Response Server::HandleLifecycle(const Request& req, const Context& ctx) {
  for (const auto& a : service::kLifecycleActions)
    if (a.path == req.path) return LifecycleReply(a.run(api_, ctx, !a.flag.empty() && QueryFlag(req, a.flag)));
  // Not reached through Match, since the rows that lead here are built from the same list.
  return PlainText(404, "Not Found");
}

}  // namespace vexa::router::daemon
