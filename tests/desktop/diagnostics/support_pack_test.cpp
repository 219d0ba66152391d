/*
 * Exports logs with pack_logs and opens the resulting pack again to check what was sealed into it.
 * The fixture lays out two logs with known ages under a temporary data folder; an empty session id
 * picks the newest, any other id names a log in that folder. The chosen log and the sensitive
 * diagnostics held in the trace buffer become entries of a zip, which is encrypted and saved in
 * the downloads folder, or in the data folder if that one is unavailable. A successful export
 * empties the diagnostics, a failed one keeps them.
 */
#include "src/diagnostics/support_pack.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/diagnostics/deploy_log.h"
#include "src/ssh/command_trace.h"
#include "src/text/text_format.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/open_pack.h"
#include "tests/desktop/recording_handle.h"
#include "tests/desktop/temp_dir.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeEnv;
using testing::open_pack;
using testing::read_zip;
using testing::ZipContent;
using testing::RecordingHandle;

// Gives each test a fresh folder, app handle, clock and trace buffer, with deploy-2.log as the
// newest log until the test adds another.
class SupportPack : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_sensitive_diagnostics(traces);
    logs_ = dir_.path() / "app-data/logs";
    fs::create_directories(logs_);
    test::write_file(logs_ / "deploy-1.log", "timestamp: 1\nold\n");
    test::write_file(logs_ / "deploy-2.log", "timestamp: 2\nnew\n");
    auto now = fs::file_time_type::clock::now();
    // Set by hand, because two files written one right after the other may get the same time. Both
    // lie in the past, so whatever a test creates later is newer.
    fs::last_write_time(logs_ / "deploy-1.log", now - std::chrono::hours(2));
    fs::last_write_time(logs_ / "deploy-2.log", now - std::chrono::hours(1));
  }

  // Uses EXPECT because gtest's ASSERT macros return void, which a function with a result cannot
  // do.
  ZipContent opened(const PackLogsResponse& response) {
    EXPECT_TRUE(response.encrypted_zip_path.has_value());
    auto zip = open_pack(test::read_file(*response.encrypted_zip_path), std::string(support_pack_passphrase()));
    EXPECT_TRUE(zip.has_value()) << "the pack does not open with the passphrase";
    return zip ? read_zip(*zip) : ZipContent{};
  }

  test::TempDir dir_;
  fs::path logs_;
  // Must stay below dir_: members are initialised in the order they are declared, and this one
  // reads dir_'s path.
  RecordingHandle app_{dir_.path()};
  FakeEnv env_;
  CommandTraces traces;
};

TEST_F(SupportPack, NewestLogAndDiagnosticsSealedAsStoredEntries) {
  append_sensitive_diagnostic(traces, "A");
  append_sensitive_diagnostic(traces, "B\nsecond line");
  auto response = pack_logs(app_, "", env_, traces);
  ASSERT_TRUE(response.ok()) << response.error();
  fs::path expected_path = dir_.path() / "downloads/deployer-1700000000.logpack";
  EXPECT_EQ(*response, (PackLogsResponse{true, "log_packed", expected_path.string()}));

  ZipContent zip = opened(*response);
  // The log comes first, then the diagnostics in the order they were added, with a blank line
  // between two of them.
  EXPECT_EQ(zip.entries, (std::vector<std::pair<std::string, std::string>>{
                             {"deploy.log", "timestamp: 2\nnew\n"},
                             {"sensitive-diagnostics.log", "A\n\nB\nsecond line"}}));
  // Method 0 in a zip means stored, without compression, so the size of a pack follows directly
  // from the size of its entries.
  EXPECT_EQ(zip.methods, (std::vector<int>{0, 0}));
  EXPECT_TRUE(copy_sensitive_diagnostics(traces).empty());

  // Sealed: another passphrase does not open it, and two packs never share a nonce.
  std::string pack = test::read_file(expected_path);
  EXPECT_FALSE(open_pack(pack, "vexa-logpaK").has_value());
  // A second later the pack gets another name, so the first one stays in place.
  env_.now += 1;
  auto second = pack_logs(app_, "", env_, traces);
  ASSERT_TRUE(second.ok());
  // The nonce is the first 12 bytes of the pack.
  EXPECT_NE(test::read_file(*second->encrypted_zip_path).substr(0, 12), pack.substr(0, 12));
}

TEST_F(SupportPack, SessionIdNamesALogInTheFolder) {
  // With or without the extension, and with blanks around it, the id leads to the same file, even
  // though deploy-2.log is newer.
  for (const char* id : {"deploy-1", "deploy-1.log", "  deploy-1  "}) {
    auto response = pack_logs(app_, id, env_, traces);
    ASSERT_TRUE(response.ok()) << id << ": " << response.error();
    ZipContent zip = opened(*response);
    ASSERT_EQ(zip.entries.size(), 1u) << "no diagnostics: deploy.log only";
    EXPECT_EQ(zip.entries[0].second, "timestamp: 1\nold\n") << id;
  }
  // This file really exists one level above the logs, so "../secret" gives log_not_found because
  // the id is refused, not because nothing is there.
  test::write_file(dir_.path() / "app-data/secret.log", "outside\n");
  for (const char* id : {"../secret", "../secret.log", "..", ".", "sub/deploy-1", "missing", "/etc/passwd"})
    EXPECT_EQ(pack_logs(app_, id, env_, traces).error(), "log_not_found") << id;
}

TEST_F(SupportPack, FolderFallbacksAndFailures) {
  app_.set_failing("downloads");
  auto fallback = pack_logs(app_, "", env_, traces);
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_EQ(*fallback->encrypted_zip_path, (dir_.path() / "app-data/deployer-1700000000.logpack").string());

  // A failure after the archive was built keeps the diagnostics for a later export.
  append_sensitive_diagnostic(traces, "kept");
  // FakeEnv reports a negative time as an error. The value stays set for the rest of the test, so
  // the later errors also show that the folder and log lookups fail before the clock is asked.
  env_.now = -1;
  EXPECT_EQ(pack_logs(app_, "", env_, traces).error(), "time_failed: system time is before the Unix epoch");
  // copy_sensitive_diagnostics reads without removing, so the check itself does not disturb the
  // buffer.
  EXPECT_EQ(copy_sensitive_diagnostics(traces), std::vector<std::string>{"kept"});

  RecordingHandle empty_logs(dir_.path() / "other");
  EXPECT_EQ(pack_logs(empty_logs, "", env_, traces).error(), "log_not_found");
  RecordingHandle no_data(dir_.path());
  no_data.set_failing("app-data");
  EXPECT_EQ(pack_logs(no_data, "", env_, traces).error(), "app_data_dir_failed: no app-data folder");
}

// A log swollen by a router (or by an older program), control bytes in it and
// in the diagnostics: the pack carries printable lines within their bounds.
TEST_F(SupportPack, SwollenAndForgedLogsArePackedBoundedAndPrintable) {
  std::string swollen = "timestamp: 3\nstep:device_info ok=true message=R6S\x1b]0;x\x07\r\n";
  // Each line takes 6 bytes plus its digits, about 3.5 MB in all; with the 3 MB line after them
  // the log reaches roughly 6.5 MB.
  for (int i = 0; i < 300'000; ++i) swollen += "line " + std::to_string(i) + "\n";
  swollen += std::string(3'000'000, 'x') + "\nlast line\n";
  test::write_file(logs_ / "deploy-3.log", swollen);
  append_sensitive_diagnostic(
      traces, "legacy_critical_uci_warning\nchanged_keys=mode\n" + std::string(1'000'000, '\x1b'));

  auto response = pack_logs(app_, "deploy-3", env_, traces);
  ASSERT_TRUE(response.ok()) << response.error();
  // Room for two entries of the log limit each, plus 64 KiB for everything around them. As the
  // entries are not compressed, an unbounded one would show here.
  EXPECT_LT(fs::file_size(*response->encrypted_zip_path), 2 * kDeployLogLimit + 64 * 1024);
  ZipContent zip = opened(*response);
  ASSERT_EQ(zip.entries.size(), 2u);
  const std::string& log = zip.entries[0].second;
  EXPECT_LE(log.size(), kDeployLogLimit + 128);
  // The beginning survives the cut, with ESC and BEL spelled out and the CR LF turned into a line
  // feed.
  EXPECT_EQ(log.rfind("timestamp: 3\nstep:device_info ok=true message=R6S\\u{1b}]0;x\\u{7}\n", 0), 0u)
      << log.substr(0, 80);
  EXPECT_NE(log.find(" bytes left out"), std::string::npos);
  // The end survives too, so what is left out comes from the middle; "last line" and its line feed
  // are 10 bytes.
  EXPECT_EQ(log.substr(log.size() - 10), "last line\n");
  for (const auto& [name, data] : zip.entries) {
    std::size_t start = 0;
    for (std::size_t lf = data.find('\n'); lf != std::string::npos; start = lf + 1, lf = data.find('\n', start)) {
      std::string_view line(data.data() + start, lf - start);
      // ASSERT stops at the first bad line, where EXPECT could report thousands.
      ASSERT_LE(line.size(), kTraceCommandLimit) << name;
      ASSERT_EQ(plain_text(line), line) << name << ": a control byte";
    }
  }
}

// What lies in the logs folder or at the pack's name is no invitation: a link
// with a log's name is not read (it could seal any file of the user's into the
// pack), a pipe does not hang the export, and a link at the pack's name is
// replaced, not written through.
TEST_F(SupportPack, LinksAndPipesArePassedOver) {
  test::write_file(dir_.path() / "private-key", "-----BEGIN KEY-----\n");
  fs::create_symlink(dir_.path() / "private-key", logs_ / "deploy-9.log");
  // Opening a pipe for reading normally waits until someone opens it for writing, and here nobody
  // does.
  ASSERT_EQ(::mkfifo((logs_ / "deploy-10.log").c_str(), 0600), 0);
  EXPECT_EQ(pack_logs(app_, "deploy-9", env_, traces).error().rfind("log_read_failed: ", 0), 0u);
  EXPECT_EQ(pack_logs(app_, "deploy-10", env_, traces).error(), "log_read_failed: not a regular file");

  fs::create_directories(dir_.path() / "downloads");
  test::write_file(dir_.path() / "victim", "keep\n");
  // The fixed clock makes the pack's name known beforehand, so the link can wait exactly where the
  // export will write.
  fs::create_symlink(dir_.path() / "victim", dir_.path() / "downloads/deployer-1700000000.logpack");
  auto response = pack_logs(app_, "", env_, traces);  // the newest regular log
  ASSERT_TRUE(response.ok()) << response.error();
  // The link and the pipe were created after deploy-2.log got its time of an hour ago, so they
  // would win by age if the search did not skip them.
  EXPECT_EQ(opened(*response).entries[0].second, "timestamp: 2\nnew\n");
  EXPECT_EQ(test::read_file(dir_.path() / "victim"), "keep\n");
  EXPECT_FALSE(fs::is_symlink(*response->encrypted_zip_path));
}

// Has a suite name of its own because gtest does not allow TEST and TEST_F to share one.
TEST(SupportPackSetting, PassphraseIsElevenAsciiCharacters) {
  std::string_view passphrase = support_pack_passphrase();
  EXPECT_EQ(passphrase.size(), 11u);
  // Accepts 0x21 to 0x7E, which leaves out the space, control characters, DEL and every byte
  // beyond ASCII, whether char is signed or not.
  for (char c : passphrase) EXPECT_TRUE(c > 0x20 && c < 0x7F);
}

}  // namespace
}  // namespace vexa::desktop
