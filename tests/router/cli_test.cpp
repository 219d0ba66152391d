// The command line's way to the daemon: Call over the unix socket, the
// lifecycle flow with its in-process fallback, the api flow and the audit line.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "router/cmd/vexa-core/cli.h"
#include "router/cmd/vexa-core/lifecycle.h"
#include "router/internal/daemon/call.h"
#include "router/internal/platform/files.h"
#include "tests/router/api_stub.h"
#include "tests/router/test_dir.h"
#include "tests/router/unix_http_server.h"

namespace vexa::router {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::TestDir;
using testing::UnixHttpServer;

// Drives the command line inside the test process: a Harness fills a CliEnv with a temporary
// directory, captured output, a hand-set clock and factories that record their use, and its Run
// passes the arguments to cli::Run. What stands at env.socket_path decides how a lifecycle action
// goes: a UnixHttpServer there has its reply printed and judged, while without one a
// RecordingService runs the action. The Call tests skip the harness and speak to a socket
// directly. The Api tests feed the request through a file opened as standard input, then compare
// the calls, the output and the audit file.
const Context kBackground = Context::Background();

// Records what the command line asked of it.
class RecordingService : public testing::APIStub {
 public:
  // The vector belongs to the Harness and is held by reference, so the record is still there after
  // the code under test has destroyed the service it got from new_service.
  explicit RecordingService(std::vector<std::string>& calls) : calls(calls) {}
  std::vector<std::string>& calls;
  service::LifecycleResult Ensure(const Context&) override {
    calls.push_back("Ensure");
    return {true, "ensured"};
  }
  // The message of two blanks trims to nothing, so the error has to fall back to unknown_error
  // while the printed JSON keeps the blanks.
  service::LifecycleResult Update(const Context&, bool force) override {
    calls.push_back(force ? "Update force" : "Update");
    return {false, "  "};
  }
  contract::StatusResponse Status(const Context&, const std::string& a, const std::string& b, const std::string& c,
                                  const std::string& d) override {
    // The bars keep empty arguments visible and in their place: four empty strings are recorded as
    // Status[|||].
    calls.push_back("Status[" + a + "|" + b + "|" + c + "|" + d + "]");
    // The three empty strings at the end are left out of the printed JSON, which stops after mode.
    return {true, "1", "rule", "", "", ""};
  }
  contract::LoginResponse Login(const Context&, const std::string& email, const std::string& token) override {
    calls.push_back("Login[" + email + "|" + token + "]");
    return {false, "", false, "auth_failed"};
  }
};

// The environment holds pointers to out and clock, and its lambdas capture this, so a Harness must
// stay where it was built. A copy would write into the first one's members and close the same
// descriptor twice.
struct Harness {
  TestDir dir;
  platform::StringOutput out;
  // 10950 days after the epoch, which is 1999-12-25 in UTC. The time stands still during a test,
  // so two audit lines written one after the other carry the same stamp.
  platform::ManualClock clock{platform::Clock::WallTime{} + std::chrono::hours(24 * 365 * 30)};
  cli::CliEnv env = cli::DefaultEnv();
  int services_built = 0;
  std::vector<std::string> calls;
  std::vector<std::string> daemon_paths;

  // Standard input holds `input`.
  explicit Harness(const std::string& input = "") {
    // The environment takes its input as a descriptor, so the text goes into a file first; reading
    // then stops at the end of the file and cannot wait on a terminal.
    EXPECT_TRUE(platform::WriteFileAtomic(dir / "stdin", input, 0600));
    env.in_fd = ::open((dir / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
    env.out = &out;
    env.clock = &clock;
    env.socket_path = dir / "vexad.sock";
    env.audit_path = dir / "audit.log";
    // Builds are counted apart from calls, so a test can show that no service was made at all, not
    // merely that none was asked to do something.
    env.new_service = [this] {
      ++services_built;
      return std::make_unique<RecordingService>(calls);
    };
    // Notes the path and returns success at once, so the daemon command can be run without a
    // server loop that would block the test.
    env.run_daemon = [this](const Context&, const std::string& path) {
      daemon_paths.push_back(path);
      return platform::Status();
    };
  }
  // Closes whatever descriptor env.in_fd holds by then. A test that puts another one there must
  // close the first itself.
  ~Harness() { ::close(env.in_fd); }
  platform::Status Run(std::vector<std::string> args) { return cli::Run(kBackground, args, env); }
};

TEST(Call, SendsOneRequestAndReturnsTheReply) {
  TestDir dir;
  UnixHttpServer server(dir / "s.sock", UnixHttpServer::Response(202, "{\"ok\":true}"));
  auto reply = daemon::Call(kBackground, dir / "s.sock", "POST", "/lifecycle/update?force=1");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->body, "{\"ok\":true}");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("POST /lifecycle/update?force=1 HTTP/1.1\r\n")) << reqs[0];
  for (const char* header : {"Host: unix\r\n", "X-VEXA-Source: binary-client\r\n", "Connection: close\r\n"})
    EXPECT_NE(reqs[0].find(header), std::string::npos) << header << " in " << reqs[0];
  // No body was given, so no type may be announced; the case with a body is in
  // SendsAJSONBodyAndEndsWithTheContext.
  EXPECT_EQ(reqs[0].find("Content-Type"), std::string::npos);
}

// A missing socket file and a refused connection both count as no daemon, which lets the command
// line run the action itself. A permission error or a timeout does not: a daemon may be there and
// may already have begun the action, and a second run in process would repeat it.
TEST(Call, TellsAnAbsentDaemonFromOtherFailures) {
  TestDir dir;
  std::string path = dir / "vexad.sock";
  auto missing = daemon::Call(kBackground, path, "POST", "/lifecycle/ensure");
  ASSERT_FALSE(missing);
  // The message spells the method as Post although POST was passed, and the URL names the host
  // unix; the socket's path appears only in the dial part.
  EXPECT_EQ(missing.error(), "Post \"http://unix/lifecycle/ensure\": dial unix " + path +
                                 ": connect: no such file or directory");
  EXPECT_TRUE(cli::IsLifecycleDaemonUnavailable(missing.err()));

  {  // a socket file nobody listens on
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and at most one byte less than the field is copied, so the path stays
    // terminated even when it is too long.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind creates the file, and closing the descriptor does not remove it. As listen was never
    // called, a later connect finds the path but is refused, the state a daemon that died leaves
    // behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto refused = daemon::Call(kBackground, path, "POST", "/lifecycle/ensure");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with("connect: connection refused")) << refused.error();
  EXPECT_TRUE(cli::IsLifecycleDaemonUnavailable(refused.err()));

  EXPECT_FALSE(cli::IsLifecycleDaemonUnavailable(platform::Fail("x: permission denied", EACCES)));
  EXPECT_FALSE(cli::IsLifecycleDaemonUnavailable(platform::Fail("timeout", ETIMEDOUT)));
}

TEST(Call, GivesUpAtItsLimitAndOnCancel) {
  TestDir dir;
  UnixHttpServer silent(dir / "s.sock", "");
  // nullopt means no body; it is passed only to reach the limit after it. The server never
  // answers, so the 200 ms limit is what ends the call.
  auto timed_out = daemon::Call(kBackground, dir / "s.sock", "POST", "/lifecycle/ensure", std::nullopt, 200ms);
  ASSERT_FALSE(timed_out);
  // Only the start is compared for the call's own limit. When the context's deadline ends the
  // call, the next test compares the whole message.
  EXPECT_TRUE(timed_out.error().starts_with("Post \"http://unix/lifecycle/ensure\": context deadline exceeded"))
      << timed_out.error();
  EXPECT_FALSE(cli::IsLifecycleDaemonUnavailable(timed_out.err()));

  platform::CancelSource cancel;
  // Call blocks this thread, so the cancel has to come from another one, 100 ms into the wait. No
  // ASSERT may stand between here and the join: it would return with the thread still joinable,
  // and its destructor would end the whole test program.
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  auto cancelled = daemon::Call(cancel.context(), dir / "s.sock", "POST", "/lifecycle/ensure");
  t.join();
  EXPECT_EQ(cancelled.error(), "Post \"http://unix/lifecycle/ensure\": context canceled");
}

// A body goes out with its type; a context that has already ended makes no
// connection, and one whose deadline comes before the limit ends the call
// with the context's own error.
TEST(Call, SendsAJSONBodyAndEndsWithTheContext) {
  TestDir dir;
  UnixHttpServer server(dir / "s.sock", UnixHttpServer::Response(200, "{}"));
  ASSERT_TRUE(daemon::Call(kBackground, dir / "s.sock", "PUT", "/api/login", std::string("{\"a\":1}")));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("PUT /api/login HTTP/1.1\r\n")) << reqs[0];
  // The length of 7 counts the bytes of the body, and the last part checks that the body follows
  // the blank line directly.
  for (const char* part : {"Content-Type: application/json\r\n", "Content-Length: 7\r\n", "\r\n\r\n{\"a\":1}"})
    EXPECT_NE(reqs[0].find(part), std::string::npos) << part << " in " << reqs[0];

  platform::CancelSource cancel;
  cancel.Cancel();
  auto ended = daemon::Call(cancel.context(), dir / "s.sock", "GET", "/x");
  EXPECT_EQ(ended.error(), "Get \"http://unix/x\": context canceled");
  EXPECT_EQ(ended.err().sys_errno, ECANCELED);
  // The one request is still the PUT from above, which shows that the cancelled GET never reached
  // the server.
  EXPECT_EQ(server.requests().size(), 1u);

  // The first server still holds s.sock in the other directory, so the silent one needs a
  // directory of its own.
  TestDir silent_dir;
  UnixHttpServer silent(silent_dir / "s.sock", "");
  auto short_ctx = platform::WithTimeout(kBackground, 100ms);
  auto expired = daemon::Call(short_ctx, silent_dir / "s.sock", "POST", "/lifecycle/ensure");
  EXPECT_EQ(expired.error(), "Post \"http://unix/lifecycle/ensure\": context deadline exceeded");
  // The error number tells the two ends of a context apart without reading the text: ETIMEDOUT for
  // a deadline, ECANCELED for a cancel.
  EXPECT_EQ(expired.err().sys_errno, ETIMEDOUT);
}

// Replies over the 8 MiB limit, however framed, fail with the limit error
// before the body is held in memory; a reply cut off inside its body is a
// failure of its own, never a missing daemon.
TEST(Call, RepliesAreLimitedAndACutReplyIsNoMissingDaemon) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  // The announced length is never sent, so the limit error has to come from the header alone and
  // not from counting received bytes.
  const std::string huge = ok_head + "Content-Length: 1000000000000\r\n\r\n";
  const std::string limit_error = "http_body_too_large: limit=8388608";
  // In the chunked case neither chunk is over the limit by itself: hex 800000 is 8388608 bytes,
  // exactly the limit, and the chunk of one byte brings the sum to 8388609. The sum must therefore
  // be checked as chunks arrive.
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"20 MB reply", UnixHttpServer::Response(200, std::string(20u << 20, 'x')), limit_error},
      {"huge length, body bytes in the header's read", huge + "{\"ok\":true}", limit_error},
      {"huge length, the header alone", huge, limit_error},
      {"chunks adding up past the limit",
       ok_head + "Transfer-Encoding: chunked\r\n\r\n800000\r\n" + std::string(8u << 20, 'x') +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       limit_error},
      {"headers and half the body", ok_head + "Content-Length: 40\r\n\r\n{\"ok\":", "unexpected EOF"},
      {"closed without a word", UnixHttpServer::kHangUp, "EOF"},
  };
  for (const auto& c : cases) {
    TestDir dir;
    UnixHttpServer server(dir / "s.sock", c.reply);
    auto reply = daemon::Call(kBackground, dir / "s.sock", "POST", "/lifecycle/ensure");
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), "Post \"http://unix/lifecycle/ensure\": " + c.error) << c.name;
    EXPECT_FALSE(cli::IsLifecycleDaemonUnavailable(reply.err())) << c.name;
  }
  // The limit is inclusive: a body of exactly 8388608 bytes is returned whole.
  TestDir dir;
  UnixHttpServer exact(dir / "s.sock", UnixHttpServer::Response(200, std::string(8u << 20, 'x')));
  auto reply = daemon::Call(kBackground, dir / "s.sock", "POST", "/lifecycle/ensure");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body.size(), 8u << 20);
}

// A flag that does not belong to the action is dropped without an error: cron ignores --force, and
// -f is no short form of it for update. Action names are matched with their case, so Ensure is
// refused where ensure is known.
TEST(LifecyclePath, FlagsFollowTheTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"lifecycle", "update", "--force", "more"}, "/lifecycle/update?force=1"},
      {{"lifecycle", "update", "-f"}, "/lifecycle/update"},
      {{"lifecycle", "cron", "--remove"}, "/lifecycle/cron?remove=1"},
      {{"lifecycle", "cron", "--force"}, "/lifecycle/cron"},
      {{"lifecycle", "ensure", "--force"}, "/lifecycle/ensure"},
      {{"lifecycle", "dns-on"}, "/lifecycle/dns/on"},
      {{"lifecycle", "net-tune-off"}, "/lifecycle/net-tune/off"},
      {{"lifecycle", "profile-retry"}, "/lifecycle/profile-retry"},
      {{"lifecycle", "Ensure"}, "unknown lifecycle action: Ensure"},
  };
  for (const auto& c : cases) {
    auto p = cli::LifecyclePath(c.args);
    // One column serves both outcomes, holding either the path or the error text.
    EXPECT_EQ(p ? *p : p.error(), c.want);
  }
}

TEST(Lifecycle, ThroughTheDaemonTheBodyIsPrintedAsReceived) {
  // The reply with status 500 says ok true and must still fail, so the status outranks the body.
  // The message " busy " is trimmed for the error, and a missing one becomes unknown_error.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {200, "{\n  \"ok\": true,\n  \"message\": \"done\"\n}", ""},
      {200, "{\"ok\":false,\"message\":\" busy \"}", "lifecycle failed: busy"},
      {200, "{\"ok\":false}", "lifecycle failed: unknown_error"},
      {500, "{\"ok\":true}", "lifecycle request failed: 500"},
      {200, "not json", "invalid lifecycle response: "},
  };
  for (const auto& c : cases) {
    Harness h;
    UnixHttpServer server(h.env.socket_path, UnixHttpServer::Response(c.status, c.body));
    auto r = h.Run({"lifecycle", "ensure"});
    // The body is expected unchanged in the failing cases too, even when it is not JSON, and no
    // newline is added to it.
    EXPECT_EQ(h.out.str(), c.body);
    if (c.error.empty()) EXPECT_TRUE(r) << r.error();
    else EXPECT_TRUE(!r && r.error().starts_with(c.error)) << (r ? "ok" : r.error());
    EXPECT_EQ(h.services_built, 0);  // no in-process run
  }
}

TEST(Lifecycle, AReplyCutOffMidBodyFailsWithoutRunningTheAction) {
  Harness h;
  // Announces 40 bytes and sends 6. The part that did arrive must not be printed.
  UnixHttpServer server(h.env.socket_path, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"ok\":");
  auto r = h.Run({"lifecycle", "ensure"});
  EXPECT_EQ(r.error(), "Post \"http://unix/lifecycle/ensure\": unexpected EOF");
  EXPECT_EQ(h.out.str(), "");
  // The daemon had begun to answer and may have carried out the action, so falling back to an
  // in-process run could do it twice.
  EXPECT_EQ(h.services_built, 0);
  EXPECT_TRUE(h.calls.empty());
}

// Keys match whatever their case, and the last of several matching keys wins: ok false followed by
// OK true succeeds, while ok true followed by Ok false fails. null is no type error but leaves ok
// false. A value of the wrong type is an error that names the field and both types.
TEST(Lifecycle, TheDaemonsReplyIsReadByTheRoutersKeyRules) {
  const std::string invalid = "invalid lifecycle response: ";
  struct Case {
    const char* body;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"OK":true})", ""},
      {R"({"Ok":false,"MESSAGE":" busy "})", "lifecycle failed: busy"},
      {R"({"ok":false,"OK":true})", ""},
      {R"({"ok":true,"Ok":false})", "lifecycle failed: unknown_error"},
      {"null", "lifecycle failed: unknown_error"},
      {R"({"ok":"true"})", invalid + "json: cannot unmarshal string into field OKResponse.ok of type bool"},
      {R"({"ok":true,"message":5})",
       invalid + "json: cannot unmarshal number into field OKResponse.message of type string"},
      {"[]", invalid + "json: cannot unmarshal array into value of type OKResponse"},
      {" ", invalid + "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = cli::LifecycleResponseError(c.body);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.body;
  }
}

TEST(Lifecycle, WithoutADaemonTheActionRunsInProcess) {
  Harness h;
  ASSERT_TRUE(h.Run({"lifecycle", "ensure"}));
  // Here the command line formats the result itself and ends it with a newline, unlike a daemon's
  // body, which passes through as it came.
  EXPECT_EQ(h.out.str(), "{\n  \"ok\": true,\n  \"message\": \"ensured\"\n}\n");
    EXPECT_EQ(h.calls, std::vector<std::string>{"Ensure"});

  Harness failing;
  auto r = failing.Run({"lifecycle", "update", "--force"});
  EXPECT_EQ(r.error(), "lifecycle failed: unknown_error");
  // The result is printed before the run reports its failure, so the caller gets both the JSON and
  // the error.
  EXPECT_EQ(failing.out.str(), "{\n  \"ok\": false,\n  \"message\": \"  \"\n}\n");
  EXPECT_EQ(failing.calls, std::vector<std::string>{"Update force"});
}

TEST(Lifecycle, UnknownActionMakesNoConnection) {
  Harness h;
  // The server would answer with success, so a name that was sent on instead of being checked
  // first would show up as a run without an error.
  UnixHttpServer server(h.env.socket_path, UnixHttpServer::Response(200, "{\"ok\":true}"));
  EXPECT_EQ(h.Run({"lifecycle", "start"}).error(), "unknown lifecycle action: start");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(h.services_built, 0);
}

// A blank value after --socket and a missing one both give the default path, and so does a path
// without the flag in front of it. Words after the value are ignored.
TEST(Dispatch, DaemonSocketPathRules) {
  Harness h;
  ASSERT_TRUE(h.Run({"daemon", "--socket", " "}));
  ASSERT_TRUE(h.Run({"daemon", "--socket"}));
  ASSERT_TRUE(h.Run({"daemon", "--socket", "/tmp/x.sock", "more"}));
  ASSERT_TRUE(h.Run({"daemon", "/tmp/y.sock"}));
  EXPECT_EQ(h.daemon_paths,
            (std::vector<std::string>{"/var/run/vexad.sock", "/var/run/vexad.sock", "/tmp/x.sock", "/var/run/vexad.sock"}));
}

TEST(Api, ReadsTheRequestAndPrintsTheReply) {
  // Empty input is taken as an empty request, not as broken JSON.
  Harness empty("");
  ASSERT_TRUE(empty.Run({"api", "status"}));
  EXPECT_EQ(empty.calls, std::vector<std::string>{"Status[|||]"});
  EXPECT_EQ(empty.out.str(), "{\n  \"ok\": true,\n  \"enabled\": \"1\",\n  \"mode\": \"rule\"\n}\n");

  // The request is parsed before anything else happens, so broken input leaves neither output nor
  // a call behind.
  Harness broken("{");
  EXPECT_EQ(broken.Run({"api", "status"}).error(), "unexpected end of JSON input");
  EXPECT_EQ(broken.out.str(), "");
  EXPECT_TRUE(broken.calls.empty());

  // Keys are matched without regard to case, and the unknown key other is ignored.
  Harness login(R"({"EMAIL":"a@b","Token":"pw","other":1})");
  ASSERT_TRUE(login.Run({"api", "login"}));  // a failed login still exits 0
  EXPECT_EQ(login.calls, std::vector<std::string>{"Login[a@b|pw]"});
  EXPECT_EQ(login.out.str(), "{\n  \"ok\": false,\n  \"message\": \"auth_failed\"\n}\n");
}

// Standard input that cannot be read, or that is larger than the daemon
// would take as a body, ends the run: nothing printed, nothing called.
TEST(Api, UnreadableOrOversizedInputFailsTheRun) {
  Harness folder;
  ::close(folder.env.in_fd);
  // Opening a directory for reading works but reading from it fails with EISDIR, which gives a
  // real read error even when the tests run as root.
  folder.env.in_fd = ::open(folder.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(folder.Run({"api", "status"}).error(), "read /dev/stdin: is a directory");

  // This is 8388610 bytes, two over the limit. Input silently cut at the limit would be all blanks
  // and pass as an empty request, so the excess has to be an error.
  Harness oversized(std::string(8u << 20, ' ') + "{}");
  EXPECT_EQ(oversized.Run({"api", "login"}).error(), "read /dev/stdin: larger than 8388608 bytes");

  for (Harness* h : {&folder, &oversized}) {
    EXPECT_EQ(h->out.str(), "");
    EXPECT_TRUE(h->calls.empty());
  }
  Harness at_the_limit(std::string(8u << 20, ' '));  // blank: the empty request
  ASSERT_TRUE(at_the_limit.Run({"api", "status"}));
  EXPECT_EQ(at_the_limit.calls, std::vector<std::string>{"Status[|||]"});
}

TEST(Api, UnknownOperationsAreAuditedAndAnsweredNotImplemented) {
  Harness h;
  ASSERT_TRUE(h.Run({"api", "foo"}));
  // This reply has its keys in alphabetical order, whereas the typed replies above put ok first.
  EXPECT_EQ(h.out.str(), "{\n  \"message\": \"not_implemented\",\n  \"ok\": false,\n  \"operation\": \"foo\"\n}\n");
  // The expected stamp comes from the formatter itself, so this test holds in whatever time zone
  // it runs; the format is checked on its own in the Audit test.
  std::string expected_time = platform::FormatLocalTime(h.clock.Now());
  EXPECT_EQ(*platform::ReadFile(h.env.audit_path), expected_time + " audit source=binary operation=foo\n");
  // The second operation must add a line to the log and leave the first one in place.
  ASSERT_TRUE(h.Run({"api", "logout"}));
  EXPECT_EQ(*platform::ReadFile(h.env.audit_path), expected_time + " audit source=binary operation=foo\n" +
                                                       expected_time + " audit source=binary operation=logout\n");
}

TEST(Api, AuditLogIsNeverOpenedThroughALink) {
  Harness h;
  std::string target = h.dir / "target";
  ASSERT_TRUE(platform::WriteFileAtomic(target, "keep\n", 0644));
  // If the log were opened through the link, the audit line would be appended to target and its
  // text would no longer be just keep.
  std::filesystem::create_symlink(target, h.env.audit_path);
  ASSERT_TRUE(h.Run({"api", "foo"}));  // the line is skipped, the operation goes on
  EXPECT_EQ(*platform::ReadFile(target), "keep\n");
  EXPECT_NE(h.out.str(), "");
}

TEST(Audit, TimeIsLocalAndPadded) {
  // Local time depends on TZ, so the zone is fixed for the test; tzset makes the C library take up
  // the change at once.
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  auto t = platform::Clock::WallTime{} + std::chrono::seconds(1700000005);  // 2023-11-14 22:13:25 UTC
  EXPECT_EQ(platform::FormatLocalTime(t), "2023-11-14 22:13:25");
}

}  // namespace
}  // namespace vexa::router
