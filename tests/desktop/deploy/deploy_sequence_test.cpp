// The deployment sequence and the deploy command where no router answers: a
// device record that says no, an unreachable router, an unreadable package file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "src/app/command_surface.h"
#include "src/deploy/deploy_command.h"
#include "src/deploy/deploy_sequence.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/recording_handle.h"
#include "tests/desktop/router_packages.h"
#include "tests/desktop/temp_dir.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;

// Nothing listens there: any login attempt fails at once.
constexpr const char* kNoRouter = "127.0.0.1:1";

DetectDeviceResponse device(bool ok, std::optional<std::string> model) {
  DetectDeviceResponse d;
  d.ok = ok;
  d.message = ok ? "detected" : "arch_parse_failed";
  d.model = std::move(model);
  d.arch = "aarch64";
  return d;
}

std::vector<std::string> step_names(const DeployResponse& r) {
  std::vector<std::string> names;
  for (const auto& s : r.steps) names.push_back(s.name);
  return names;
}

size_t log_count(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root / "app-data/logs", ec)) return 0;
  return std::distance(fs::directory_iterator(root / "app-data/logs"), fs::directory_iterator());
}

TEST(DeploySequence, ARecordThatSaysNoEndsBeforeAnyLogin) {
  struct Case {
    std::optional<std::string> model;
    std::optional<bool> glinet;
  } cases[] = {
      {"GL.iNet GL-MT6000", true}, {"Some GLINET box", true}, {"Raspberry Pi 4", false}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.value_or("<no model>"));
    test::TempDir dir;
    testing::RecordingHandle handle(dir.path());
    testing::FakeEnv env;
    World world(env, ProgramFolders::from_process(), AccountService::built_in());
    auto r = deploy_impl_with_backup_dir({kNoRouter, "root", "pw", "/nonexistent.ipk", device(false, c.model), {}},
                                         dir.path() / "backups", &handle, world);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, "detect_failed");
    EXPECT_EQ(step_names(*r), (std::vector<std::string>{"device_info", "detect_device"}));
    EXPECT_EQ(r->steps.back(), (DeployStep{"detect_device", false, "arch_parse_failed"}));
    EXPECT_EQ(r->device_model, c.model);
    EXPECT_EQ(r->device_arch, "aarch64");
    EXPECT_EQ(r->device_is_glinet, c.glinet);
    EXPECT_FALSE(r->remote_ipk_path || r->backup_path || r->verify);
    auto events = handle.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload, "\"✗ detect_device: arch_parse_failed\"");
    EXPECT_FALSE(fs::exists(dir.path() / "backups"));  // accepted, never made
  }
}

TEST(DeploySequence, ErrorsAndEarlyResponsesWithoutARouter) {
  testing::FakeEnv env;
  World world(env, ProgramFolders::from_process(), AccountService::built_in());
  // No record: detection runs, and its failure is an error text, not a response.
  auto unreachable = deploy_impl_with_backup_dir({kNoRouter, "root", "pw", "/x.ipk", {}, {}}, "", nullptr, world);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().rfind("connect_failed: ", 0), 0u) << unreachable.error();

  // A package file that cannot be read ends the run before the login.
  auto unreadable = deploy_impl_with_backup_dir(
      {kNoRouter, "root", "pw", "/nonexistent/luci-app-mihomo.ipk", device(true, "Raspberry Pi 4"), {}}, "", nullptr,
      world);
  ASSERT_TRUE(unreadable.ok()) << unreadable.error();
  EXPECT_EQ(unreadable->message, "package_plan_failed");
  EXPECT_EQ(step_names(*unreadable), (std::vector<std::string>{"device_info", "detect_device", "target_package"}));
  EXPECT_FALSE(unreadable->steps.back().ok);
}

// Plan settings that UCI cannot hold end the run before the router is asked
// anything (nothing listens here: a login would be an error text). A record
// the account service builds again is judged by its login only.
TEST(DeploySequence, PlanSettingsAreCheckedBeforeTheRouterIsReached) {
  testing::FakeEnv env;
  World world(env, ProgramFolders::from_process(), AccountService::built_in());
  test::TempDir dir;
  const std::string ipk = testing::write_bundled(dir, testing::router_package("2026.7.22.6-r1")).string();
  auto full = [] {
    DeployPreseed p{"user@example.com", "pw", 9};
    p.userid = 42;
    p.sub_url = "https://sub.example/s";
    return p;
  };
  struct Case {
    std::function<void(DeployPreseed&)> bend;
    std::string failed_step;  // empty: the run goes on to the login
  } cases[] = {
      {[](DeployPreseed& p) { p.plan_name = "Basic\nplan"; }, "preseed_value_invalid:planName"},
      {[](DeployPreseed& p) { p.plan_cycle = "Monthly\x1b[2J"; }, "preseed_value_invalid:planCycle"},
      {[](DeployPreseed& p) { p.email = "a@b\r"; }, "preseed_value_invalid:email"},
      {[](DeployPreseed& p) { p.plan_name = "Bob's \"plan\""; }, ""},
      {[](DeployPreseed& p) {
         p.userid.reset();
         p.plan_name = "\n";  // rebuilt from the account service: not the record's to say
       },
       ""},
  };
  for (const Case& c : cases) {
    DeployPreseed p = full();
    c.bend(p);
    auto r = deploy_impl_with_backup_dir({kNoRouter, "root", "pw", ipk, device(true, "Raspberry Pi 4"), p}, "",
                                         nullptr, world);
    if (c.failed_step.empty()) {
      ASSERT_FALSE(r.ok()) << c.failed_step;
      EXPECT_EQ(r.error().rfind("connect_failed: ", 0), 0u) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->message, "preseed_failed");
    EXPECT_EQ(step_names(*r), (std::vector<std::string>{"device_info", "detect_device", "target_package", "preseed_uci"}));
    EXPECT_EQ(r->steps.back(), (DeployStep{"preseed_uci", false, c.failed_step}));
  }
}

// The command writes the deploy log for every response, never for an error
// text (the log it kept while the run went is removed then), and a log that
// cannot be written changes nothing in the answer.
TEST(DeployCommand, TheLogFollowsTheResponseAndNeverChangesIt) {
  testing::FakeEnv env;
  World world(env, ProgramFolders::from_process(), AccountService::built_in());
  test::TempDir dir;
  testing::RecordingHandle handle(dir.path());
  EXPECT_EQ(deploy_backup_folder(handle), dir.path() / "tmp" / "vexa-deployer-backups");

  auto failed = deploy_command(handle, {kNoRouter, "root", "pw", "/x.ipk", {}, {}}, world);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(log_count(dir.path()), 0u);

  auto said_no = deploy_command(handle, {kNoRouter, "root", "pw", "/x.ipk", device(false, "M"), {}}, world);
  ASSERT_TRUE(said_no.ok());
  EXPECT_EQ(said_no->message, "detect_failed");
  ASSERT_EQ(log_count(dir.path()), 1u);  // the whole log in place of the one kept while it ran
  std::string log = test::read_file(fs::directory_iterator(dir.path() / "app-data/logs")->path());
  EXPECT_NE(log.find("\nmessage: detect_failed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("detect_device"), std::string::npos) << log;

  // The data folder cannot be named, or is a file: the same response.
  test::TempDir other;
  testing::RecordingHandle no_data(other.path());
  no_data.set_failing("app-data");
  auto unlogged = deploy_command(no_data, {kNoRouter, "root", "pw", "/x.ipk", device(false, "M"), {}}, world);
  ASSERT_TRUE(unlogged.ok());
  EXPECT_EQ(*unlogged, *said_no);
  test::TempDir blocked;
  test::write_file(blocked.path() / "app-data", "a file where the folder should be");
  testing::RecordingHandle blocked_handle(blocked.path());
  auto still = deploy_command(blocked_handle, {kNoRouter, "root", "pw", "/x.ipk", device(false, "M"), {}}, world);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, *said_no);
}

TEST(DeployCommand, TheCommandRowReadsItsKeysAndAnswersTheResponse) {
  testing::FakeEnv env;
  test::TempDir dir;
  testing::RecordingHandle handle(dir.path());
  World world(env, ProgramFolders::from_process(), AccountService::built_in());
  app::CommandTable table = app::command_surface(world);
  const app::Command* deploy = table.find("deploy");
  ASSERT_NE(deploy, nullptr);
  ASSERT_TRUE(deploy->blocking);
  nlohmann::json args = {{"host", kNoRouter}, {"username", "root"}, {"password", "pw"}, {"localIpkPath", "/x.ipk"}};
  // deviceInfo left out and sent as null alike: the deploy detects, and fails to reach the router.
  nlohmann::json with_nulls = args;
  with_nulls["deviceInfo"] = nullptr;
  with_nulls["preseed"] = nullptr;
  for (const nlohmann::json& a : {args, with_nulls}) {
    auto answer = deploy->handler(a, handle);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind("connect_failed: ", 0), 0u) << answer.error();
  }
  args["deviceInfo"] = {{"ok", false}, {"message", "no"}};
  auto answer = deploy->handler(args, handle);
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto json = nlohmann::json::parse(answer->text);
  EXPECT_EQ(json["message"], "detect_failed");
  EXPECT_TRUE(json["backup_path"].is_null());
  EXPECT_EQ(log_count(dir.path()), 1u);
  args.erase("localIpkPath");
  EXPECT_EQ(deploy->handler(args, handle).error(),
            "invalid args `localIpkPath` for command `deploy`: missing required key localIpkPath");
}

}  // namespace
}  // namespace vexa::desktop
