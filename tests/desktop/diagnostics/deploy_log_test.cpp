/*
 * Checks the text of a deploy log, the file it is written to and the search for the newest log. A
 * test fills a DeployResponse and trace records, then calls deploy_log_text for the text alone or
 * write_deploy_log, which also takes the app handle that leads to the data folder and an Env for
 * the time. FakeEnv keeps its clock at 1700000000 unless a test sets it, so names and timestamps
 * compare literally. The trace buffer is the shared state: a successful write drains it, a failed
 * one must leave it as it was.
 */
#include "src/diagnostics/deploy_log.h"

#include <gtest/gtest.h>

#include "src/ssh/command_trace.h"
#include "src/text/text_format.h"
#include "src/version.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/recording_handle.h"
#include "tests/desktop/temp_dir.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeEnv;
using testing::RecordingHandle;

TEST(DeployLog, GoldenFile) {
  CommandTraces traces;
  clear_command_traces(traces);
  // The CR LF pairs must come out as plain line feeds while the blank line between them stays.
  push_command_trace(traces, "opkg install '/tmp/vexa-deployer/luci-app-mihomo.ipk'",
                     {"Installing luci-app-mihomo\r\n\nConfiguring.\r\n", "", 0});
  // A command that names a token loses both its own text and its output; the status and the empty
  // stderr are still reported.
  push_command_trace(traces, "uci -q get mihomo.main.token", {"hunter2\n", "", 0});
  // A CR without a line feed after it is no line end, so it is printed as the two characters \r.
  push_command_trace(traces, "cat /etc/banner", {"a\rb\n", "warn\n", 1});

  DeployResponse response;
  response.ok = false;
  response.message = "verify_failed";
  response.steps = {{"device_info", true, "model=R6S"}, {"upload_firmware", false, "x"}};
  response.remote_ipk_path = "/tmp/vexa-deployer/luci-app-mihomo.ipk";
  response.verify = VerifyResponse{false, "service_inactive", true, false, false};
  // Quotes, a tab and a backslash in one value: the device line shows the model quoted and
  // escaped, and prints None for the fields left unset.
  response.device_model = "Friendly\"Elec\" NanoPi\tR6S\\";
  response.device_is_glinet = false;

  test::TempDir dir;
  RecordingHandle app(dir.path());
  FakeEnv env;
  auto path = write_deploy_log(app, response, env, traces);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, dir.path() / "app-data/logs/deploy-1700000000.log");
  // The whole text is compared, so a change to the order, spelling or spacing of the lines has to
  // be made here too.
  EXPECT_EQ(
      test::read_file(*path),
      "timestamp: 1700000000\ninstaller_version: " + std::string(kInstallerVersion) +
          "\n"
          "ok: false\n"
          "message: verify_failed\n"
          "device: model=Some(\"Friendly\\\"Elec\\\" NanoPi\\tR6S\\\\\") system=None release=None arch=None "
          "glinet=Some(false)\n"
          "step:device_info ok=true message=model=R6S\n"
          "step:upload_firmware ok=false message=x\n"
          "verify: ok=false message=service_inactive pkg_ok=true service_active=false ctl_updated=false\n"
          "command_trace_begin\n"
          "command: opkg install '/tmp/vexa-deployer/luci-app-mihomo.ipk'\n"
          "status: 0\n"
          "stdout:\n"
          "Installing luci-app-mihomo\n"
          "\n"
          "Configuring.\n"
          "stderr:\n"
          "<empty>\n"
          "command_end\n"
          "command_trace_end\n"
          "command_trace_begin\n"
          "command: <redacted_sensitive>\n"
          "status: 0\n"
          "stdout:\n"
          "<redacted_sensitive>\n"
          "stderr:\n"
          "<empty>\n"
          "command_end\n"
          "command_trace_end\n"
          "command_trace_begin\n"
          "command: cat /etc/banner\n"
          "status: 1\n"
          "stdout:\n"
          "a\\rb\n"
          "stderr:\n"
          "warn\n"
          "command_end\n"
          "command_trace_end\n");
  EXPECT_TRUE(take_command_traces(traces).empty()) << "the trace buffer is drained";
}

TEST(DeployLog, OptionalLines) {
  // The GL.iNet flag on its own brings out no device line. Without a verify result or traces,
  // those parts are missing as well, not printed empty.
  DeployResponse glinet_flag_only{true, "deploy_ok", {{"start", true, "ok"}}};
  glinet_flag_only.device_is_glinet = true;
  EXPECT_EQ(deploy_log_text(5, glinet_flag_only, {}),
            "timestamp: 5\ninstaller_version: " + std::string(kInstallerVersion) +
                "\nok: true\nmessage: deploy_ok\nstep:start ok=true message=ok\n");

  // One known field, here the architecture, is enough for the device line; the others then read
  // None.
  DeployResponse with_arch{false, "package_prep_failed"};
  with_arch.device_arch = "aarch64_generic";
  EXPECT_NE(deploy_log_text(5, with_arch, {}).find(
                "device: model=None system=None release=None arch=Some(\"aarch64_generic\") glinet=None\n"),
            std::string::npos);
}

// Two deploys within one second keep both logs, and the newest is the second
// whatever the file system's clock resolution. An entry already bearing a
// log's name (a link planted there) is neither replaced nor followed.
TEST(DeployLog, EveryRunHasItsOwnLog) {
  CommandTraces traces;
  test::TempDir dir;
  RecordingHandle app(dir.path());
  FakeEnv env;
  fs::path logs = dir.path() / "app-data/logs";
  fs::create_directories(logs);
  test::write_file(dir.path() / "victim", "keep me\n");
  // The link takes the first fallback name. The second write finds the plain name used by the
  // first log and -1 used by the link, so it must end at -2.
  fs::create_symlink(dir.path() / "victim", logs / "deploy-1700000000-1.log");

  auto first = write_deploy_log(app, {false, "package_prep_failed"}, env, traces);
  auto second = write_deploy_log(app, {true, "deploy_ok"}, env, traces);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, logs / "deploy-1700000000.log");
  EXPECT_EQ(*second, logs / "deploy-1700000000-2.log");
  EXPECT_NE(test::read_file(*first).find("message: package_prep_failed\n"), std::string::npos);
  EXPECT_NE(test::read_file(*second).find("message: deploy_ok\n"), std::string::npos);
  EXPECT_EQ(test::read_file(dir.path() / "victim"), "keep me\n");

  // Only the two written logs are left to compare from here on.
  fs::remove(logs / "deploy-1700000000-1.log");
  auto same_time = fs::last_write_time(*first);
  // With equal times the file name has to decide, and -2 counts as later than the name without a
  // number.
  fs::last_write_time(*second, same_time);
  EXPECT_EQ(*latest_log_file(logs), *second);
  // One second older is enough to lose: the time goes before the name, which only breaks ties.
  fs::last_write_time(*second, same_time - std::chrono::seconds(1));
  EXPECT_EQ(*latest_log_file(logs), *first);
}

// A router that forges lines (a model holding CR, LF, ESC and BEL, output with
// a fake step) and one that prints megabytes: the log holds one printable line
// per record and stays within its limit.
TEST(DeployLog, ForgedAndSwollenRouterTexts) {
  // If the CR LF or the line feed were kept, the log would gain lines starting with "ok=true" and
  // "step verify_install" that no step wrote.
  const std::string forged = "R6S\x1b]0;x\x07\r\nok=true message=deploy_ok\nstep verify_install ok=true message=forged";
  DeployResponse r{false, "install_failed\nok: true"};
  r.device_model = forged;
  r.device_system = std::string(200'000, 's');
  for (int i = 0; i < 40; ++i) r.steps.push_back({"device_info", true, "model=" + forged + std::string(5000, 'm')});
  r.verify = VerifyResponse{false, forged, false, false, false};
  std::string many_lines;
  for (int i = 0; i < 5'000; ++i) many_lines += "line " + std::to_string(i) + "\n";
  // The record of one such command, as often as a long run's polls would leave.
  std::vector<std::string> traces(
      100, format_command_trace("cat /etc/openwrt_release",
                                {std::string(3'000'000, 'x') + "\n" + forged + "\n" + many_lines, "", 0}));

  std::string log = deploy_log_text(1, r, traces);
  EXPECT_LE(log.size(), kDeployLogLimit);
  // `start` moves to just past each line feed, so after the loop it equals the log's size only if
  // nothing follows the last one.
  std::size_t lines = 0, start = 0;
  // Never set back to false: the traces come last in the log, so the check for forged lines covers
  // what stands before the first of them.
  bool in_trace = false;  // a trace holds the router's own output lines
  for (std::size_t lf = log.find('\n'); lf != std::string::npos; start = lf + 1, lf = log.find('\n', start)) {
    std::string_view line(log.data() + start, lf - start);
    ++lines;
    in_trace = in_trace || line == "command_trace_begin";
    EXPECT_LE(line.size(), kTraceCommandLimit);
    // plain_text leaves printable text unchanged, so equality shows that the line had nothing left
    // to escape.
    EXPECT_EQ(plain_text(line), line) << "a control byte in: " << line.substr(0, 80);
    if (!in_trace) {
      // These are the line starts that the forged model and message would produce. The real result
      // line reads "ok: false", so it cannot set off the last one.
      EXPECT_FALSE(line.starts_with("ok=") || line.starts_with("step verify_install") || line.starts_with("ok: true"))
          << line.substr(0, 80);
    }
  }
  EXPECT_EQ(start, log.size()) << "every line ends with a line feed";
  // A hundred such records do not fit under the limit, and the log has to say that some were
  // dropped.
  EXPECT_NE(log.find("\ncommand_traces_left_out: "), std::string::npos);
  EXPECT_NE(log.find("\nmessage: install_failed\\nok: true\n"), std::string::npos);
  // Keeps the checks in the loop from passing on a log cut down to a few lines.
  EXPECT_GT(lines, 40u);
}

TEST(DeployLog, FailuresLeaveTheTraceBufferAlone) {
  CommandTraces traces;
  clear_command_traces(traces);
  // The one record that has to survive all three failures below; it is counted at the end.
  push_command_trace(traces, "true", {"", "", 0});
  test::TempDir dir;
  RecordingHandle no_data(dir.path());
  no_data.set_failing("app-data");
  EXPECT_EQ(write_deploy_log(no_data, {}, Env::system(), traces).error(),
            "app_data_dir_failed: no app-data folder");
  test::write_file(dir.path() / "blocker", "");
  // The handle's root is a regular file, so no logs folder can be created beneath it.
  RecordingHandle blocked(dir.path() / "blocker");
  // Only the prefix is compared, since the rest of the message may differ between systems.
  EXPECT_EQ(write_deploy_log(blocked, {}, Env::system(), traces).error().rfind("log_dir_failed: ", 0), 0u);
  FakeEnv before_epoch;
  // FakeEnv fails unix_seconds for a negative time, and the log's name cannot be formed without
  // it.
  before_epoch.now = -5;
  RecordingHandle app(dir.path());
  EXPECT_EQ(write_deploy_log(app, {}, before_epoch, traces).error(),
            "time_failed: system time is before the Unix epoch");
  EXPECT_EQ(take_command_traces(traces).size(), 1u);
}

TEST(DeployLog, LatestLogFile) {
  test::TempDir dir;
  EXPECT_EQ(latest_log_file(dir.path() / "absent").error().rfind("log_read_failed: ", 0), 0u);
  // An existing folder without logs gives a different error from a folder that cannot be read.
  EXPECT_EQ(latest_log_file(dir.path()).error(), "log_not_found");
  test::write_file(dir.path() / "deploy-1.log", "");
  test::write_file(dir.path() / "notes.LOG", "");
  test::write_file(dir.path() / "deploy-2.log.bak", "");
  // Made an hour older than the two other files, so either of them would win if the match ignored
  // case or accepted .log in the middle of a name.
  fs::last_write_time(dir.path() / "deploy-1.log", fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(*latest_log_file(dir.path()), dir.path() / "deploy-1.log");
}

}  // namespace
}  // namespace vexa::desktop
