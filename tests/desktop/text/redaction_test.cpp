#include "src/text/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::desktop {
namespace {

constexpr std::string_view R = kRedacted;

std::string r(std::string text) {
  for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at))
    text.replace(at, 1, R), at += R.size();
  return text;
}

// A held-back value goes where it stands as a value of its own (between
// quotes, after = or :, a whole word), a longer one before a shorter one it
// holds; as a piece of a longer name it stays. Short values are not looked
// for; line breaks stay as they were.
TEST(Redaction, HeldBackValuesWhereTheyStandAsValues) {
  struct Case {
    std::vector<std::string> held;
    std::string text, redacted;  // '#' in `redacted` stands for kRedacted
  } cases[] = {
      {{"hunter2-long-password", "hunter2"},
       "model=hunter2-long-password\r\nabc hunter2\nXhunter2Y hunter2.x /hunter2/\n",
       "model=#\r\nabc #\nXhunter2Y hunter2.x /hunter2/\n"},
      {{"root"},
       "Installing luci-app-mihomo (1.0) to root...\nlogin root failed\nuser='root' "
       "home=/root\n\"root\",root:x",
       "Installing luci-app-mihomo (1.0) to root...\nlogin # failed\nuser='#' home=/root\n\"#\",#:x"},
      {{"mihomo"},
       "Configuring luci-app-mihomo.\n/usr/lib/mihomo/ctl ensure\nmihomo.main=mihomo\npidof mihomo",
       "Configuring luci-app-mihomo.\n/usr/lib/mihomo/ctl ensure\nmihomo.main=#\npidof #"},
      {{"iNet"}, "GL.iNet GL-MT6000", "GL.iNet GL-MT6000"},
      {{"GL.iNet"}, "GL.iNet GL-MT6000", "# GL-MT6000"},
      {{"hunter22"}, "https://root:hunter22@192.168.8.1/", "https://root:#@192.168.8.1/"},
      // Spellings that overlap go as one.
      {{"abcd efgh", "efgh ijkl"}, "<abcd efgh ijkl>", "<#>"},
      {{"abc", "", "xy"}, "abc xy", "abc xy"},
      {{"plain"}, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Redaction(c.held).apply(c.text), r(c.redacted)) << c.text;
  EXPECT_EQ(Redaction({"hunter2-long-password", "hunter2", "abc", ""}).held_back(),
            (std::vector<std::string>{"hunter2-long-password", "hunter2"}));
  // A value over lines is looked for line by line.
  EXPECT_EQ(Redaction({"pass\r\nword"}).apply("a pass\r\nword b"), r("a #\r\n# b"));
}

// Routers print a held-back value escaped or decoded: each spelling goes.
TEST(Redaction, HeldBackValuesInTheSpellingsOfRouters) {
  const std::string token = "t0k\"en\\x/&<y";
  const std::string password = "it's-a-pass";
  const std::string url = "https://sub.example/s/Ab%2Bcd%3D%3D";
  const Redaction redaction({token, password, url});
  const std::pair<std::string, std::string> cases[] = {
      {"{\"t\":\"t0k\\\"en\\\\x/&<y\"}", "{\"t\":\"#\"}"},                 // JSON
      {"{\"t\":\"t0k\\\"en\\\\x\\/&<y\"}", "{\"t\":\"#\"}"},               // JSON, slashes escaped
      {"{\"t\":\"t0k\\\"en\\\\x/\\u0026\\u003cy\"}", "{\"t\":\"#\"}"},     // JSON, Go's HTML-safe escapes
      {"echo 'it'\\''s-a-pass'", "echo '#'"},                              // the desktop's shell quoting
      {"uci set x.y.z='it'\"'\"'s-a-pass'", "uci set x.y.z='#'"},          // the router program's
      {"fetch https://sub.example/s/Ab+cd==", "fetch #"},                  // decoded
      {"fetch https://sub.example/s/Ab%2bcd%3d%3D done", "fetch # done"},  // escapes in either case
      {"fetch https://sub.example/s/Ab%2Bcd%3D%3D", "fetch #"},
      {"https://sub.example/s/Ab%2Bcd%3D%3Dx", "https://sub.example/s/Ab%2Bcd%3D%3Dx"},  // a longer name
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(redaction.apply(text), r(redacted)) << text;
}

// Lines are judged as the router gave them, before any held-back value is
// taken out: a password that is a piece of a marker, an option's name or a
// secret's name does not turn the line rule off.
TEST(Redaction, LinesJudgedBeforeHeldBackValuesGo) {
  const std::string show =
      "mihomo.main.token='tok'\nmihomo.main.sub_url='https://x'\n\toption api_secret 's'\ntoken: tok\n"
      "password=pw\nmihomo.main.enabled='1'\n";
  for (const char* password : {"mihomo", "main", "homo", "token", "option", "password", "api_secret"})
    EXPECT_EQ(Redaction({password}).apply(show), r("#\n#\n#\n#\n#\nmihomo.main.enabled='1'\n")) << password;
}

// Lines that name a secret are redacted whole, and a value in single or double
// quotes that such a line leaves open takes its further lines with it, up to
// the line that closes it.
TEST(Redaction, SensitiveLinesAndQuotedValuesOverLines) {
  struct Case {
    std::string text, redacted;
  } cases[] = {
      {"ok\nmihomo.main.token='ab\ncd\nef'\nnext", "ok\n#\n#\n#\nnext"},
      {"sub_url=\"https://x\ny\\\"z\nw\"\nnext", "#\n#\n#\nnext"},
      {"\toption token \"ab\ncd\"\n\toption mode 'rule'", "#\n#\n\toption mode 'rule'"},
      {"password=\"a'b\nc'd\ne\"\nnext", "#\n#\n#\nnext"},
      {"api_secret = 'k\nk'\nnext", "#\n#\nnext"},
      {"{\n  \"token\": \"ab\ncd\",\n  \"mode\": \"rule\"\n}", "{\n#\n#\n  \"mode\": \"rule\"\n}"},
      {"TOKEN=x\nnext", "#\nnext"},
      // Not secrets: other names, and options of other packages.
      {"csrf_token=x\nnetwork.lan.token='x'\ntokens=2", "csrf_token=x\nnetwork.lan.token='x'\ntokens=2"},
      // A quote that closes on the sensitive line takes nothing further.
      {"password=\"x\"\nnext \"open", "#\nnext \"open"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redaction().apply(c.text), r(c.redacted)) << c.text;
}

// A secret's name followed by what puts a value after it hides the line,
// whatever the form, also for a value the program does not hold.
TEST(Redaction, NamesThatAnnounceASecret) {
  const std::pair<const char*, bool> cases[] = {
      {"token: X", true},
      {"\"token\":\"X\"", true},
      {"  \"token\" : \"X\"", true},
      {"token X", true},
      {"\"api_secret\": \"X\"", true},
      {"secret: \"X\"", true},
      {"sub_url: X", true},
      {"Password:\tX", true},
      {"X-Auth-Token: X", true},
      {"--token X", true},
      {"csrf_token: X", false},
      {"tokens: 2", false},
      {"secretary: X", false},
      {"a token", false},
      {"\toption plan_name 'token'", false},
      {"network.lan.token: X", false},
      // Names as values of the program's own lists.
      {"critical_uci_changed=token,sub_url:stable_passes=2", false},
      {"legacy_critical_uci_warning:keys=token", false},
  };
  for (const auto& [text, sensitive] : cases) EXPECT_EQ(text_is_sensitive(text), sensitive) << text;
  // A command of the program's own may list the names: only its markers and
  // uci forms count.
  EXPECT_FALSE(command_is_sensitive("account_keys='email token userid plan_id sub_url'"));
  EXPECT_TRUE(command_is_sensitive("uci set mihomo.main.token='x'"));
  EXPECT_TRUE(command_is_sensitive("sub_url='x' ctl update"));
}

// A router's text inside a program's own message hides only its own lines.
TEST(Redaction, RouterTextInsideAMessage) {
  EXPECT_EQ("service_ensure_failed: status=1 stderr=" +
                hide_sensitive_lines("uci: mihomo.main.token='ab\ncd'\nfailed"),
            r("service_ensure_failed: status=1 stderr=#\n#\nfailed"));
}

}  // namespace
}  // namespace vexa::desktop
