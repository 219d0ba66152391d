#include "src/local/quickstart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/desktop/temp_dir.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;

TEST(Quickstart, SwitchValues) {
  for (const char* on : {"1", "true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(quickstart_enabled(std::string(on))) << on;
  for (const char* off : {" 1", "1 ", "yes", "2", "", "truee", "on", "\xff"})
    EXPECT_FALSE(quickstart_enabled(std::string(off))) << off;
  EXPECT_FALSE(quickstart_enabled(std::nullopt));
}

TEST(Quickstart, ReadsObjectsAndArrays) {
  struct Case {
    const char* text;
    std::string expected;  // the record's fields, or "error: ..."
  } cases[] = {
      {R"({"host":"192.168.8.1","ssh_password":"pw","vexa_email":"a@b","vexa_password":"x","plan_id":123,"auto_start":true,"extra":{"k":[1]}})",
       "192.168.8.1|pw|a@b|x|#123|true"},
      {R"({"plan_id":"123"})", "-|-|-|-|\"123\"|-"},
      {" {} \n", "-|-|-|-|-|-"},
      {R"({"host":null,"plan_id":null,"auto_start":false})", "-|-|-|-|-|false"},
      {R"(["h","p","e","q",7,false])", "h|p|e|q|#7|false"},
      {R"({"plan_id":-1})", "error: data did not match any variant of untagged enum QuickstartPlanId at line 1 column 13"},
      {R"({"plan_id":12.5})", "error: data did not match any variant of untagged enum QuickstartPlanId at line 1 column 15"},
      {R"({"plan_id":123.0})", "error: data did not match any variant of untagged enum QuickstartPlanId at line 1 column 16"},
      {R"({"plan_id":true})", "error: data did not match any variant of untagged enum QuickstartPlanId at line 1 column 15"},
      {R"({"host":"a","host":"b"})", "error: duplicate field `host` at line 1 column 18"},
      {R"({"auto_start":"yes"})", "error: invalid type: string \"yes\", expected a boolean at line 1 column 19"},
      {R"(["h","p"])", "error: invalid length 2, expected struct QuickstartConfig with 6 elements at line 1 column 9"},
      {R"({} {})", "error: parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; expected end of input"},
  };
  auto show = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
  for (const auto& c : cases) {
    auto config = parse_quickstart(c.text);
    std::string got;
    if (!config) {
      got = "error: " + config.error();
    } else {
      std::string plan = "-";
      if (config->plan_id) {
        if (auto n = std::get_if<std::uint64_t>(&*config->plan_id)) plan = "#" + std::to_string(*n);
        else plan = "\"" + std::get<std::string>(*config->plan_id) + "\"";
      }
      got = show(config->host) + "|" + show(config->ssh_password) + "|" + show(config->vexa_email) + "|" +
            show(config->vexa_password) + "|" + plan + "|" +
            (config->auto_start ? (*config->auto_start ? "true" : "false") : "-");
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(Quickstart, CandidateOrderAndFirstReadableFileDecides) {
  test::TempDir dir;
  fs::path work = dir.path() / "a/b/work";
  fs::path exe = dir.path() / "app/Contents/MacOS/vexa-deployer";
  fs::create_directories(work / "config");
  fs::create_directories(exe.parent_path());
  QuickstartSources sources{"true", work, exe};

  auto candidates = quickstart_candidates(sources);
  ASSERT_EQ(candidates.size(), 8u);
  EXPECT_EQ(candidates[0], work / "config/quickstart.json");
  EXPECT_EQ(candidates[1], work / ".." / "config/quickstart.json");
  EXPECT_EQ(candidates[2], exe.parent_path() / "config/quickstart.json");
  EXPECT_EQ(candidates[7], exe.parent_path().parent_path().parent_path().parent_path().parent_path().parent_path() /
                               "config/quickstart.json");
  EXPECT_EQ(quickstart_candidates({"1", "/w", fs::path("/bin/tool")}).size(), 4u);  // stops at the root

  // Nothing readable yet: no record, no error.
  auto none = read_quickstart_config(sources);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  fs::create_directories(exe.parent_path() / "config");
  test::write_file(exe.parent_path() / "config/quickstart.json", R"({"host":"beside-exe"})");
  test::write_file(work / "config/quickstart.json", "\xff\xfe");  // not UTF-8: skipped
  auto beside_exe = read_quickstart_config(sources);
  ASSERT_TRUE(beside_exe.ok()) << beside_exe.error();
  EXPECT_EQ((*beside_exe)->host, "beside-exe");

  // A FIFO or a device planted in the working directory's place is no file to
  // read: the lookup goes on at once (a FIFO would block the read until some
  // writer came, and with it the command and the program's end).
  fs::remove(work / "config/quickstart.json");
  ASSERT_EQ(::mkfifo((work / "config/quickstart.json").c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return read_quickstart_config(sources); });
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    int writer = ::open((work / "config/quickstart.json").c_str(), O_WRONLY | O_NONBLOCK);  // lets the read end
    ::close(writer);
    FAIL() << "the read of a FIFO did not end within 30 s";
  }
  auto past_fifo = reading.get();
  ASSERT_TRUE(past_fifo.ok()) << past_fifo.error();
  EXPECT_EQ((*past_fifo)->host, "beside-exe");
  fs::remove(work / "config/quickstart.json");
  fs::create_symlink("/dev/null", work / "config/quickstart.json");
  auto past_device = read_quickstart_config(sources);
  ASSERT_TRUE(past_device.ok()) << past_device.error();
  EXPECT_EQ((*past_device)->host, "beside-exe");
  fs::remove(work / "config/quickstart.json");

  test::write_file(work / "config/quickstart.json", R"({"host":"work"})");
  EXPECT_EQ((*read_quickstart_config(sources))->host, "work");

  // A malformed first file ends the lookup even though a valid one follows.
  test::write_file(work / "config/quickstart.json", R"({"host":)");
  auto broken = read_quickstart_config(sources);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("quickstart_parse_failed: ", 0), 0u) << broken.error();

  sources.switch_value = "yes";
  auto off = read_quickstart_config(sources);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());
}

}  // namespace
}  // namespace vexa::desktop
