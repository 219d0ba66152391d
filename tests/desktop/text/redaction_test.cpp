#include "src/text/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/desktop/percent_encoding.h"
#include "tests/desktop/secret_fragments.h"

namespace vexa::desktop {
namespace {

constexpr std::string_view R = kRedacted;

// `text` with the hex digits of its %XX escapes in small letters.
std::string lower_escapes(std::string text) {
  for (std::size_t at = text.find('%'); at != std::string::npos && at + 2 < text.size();
       at = text.find('%', at + 1))
    for (std::size_t i = at + 1; i <= at + 2; ++i)
      if (text[i] >= 'A' && text[i] <= 'F') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  return text;
}

std::string r(std::string text) {
  for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at))
    text.replace(at, 1, R), at += R.size();
  return text;
}

// A held-back value goes wherever it occurs, inside longer words too, a
// longer one before a shorter one it holds; the words around it stay. Short
// values are not looked for; line breaks stay as they were.
TEST(Redaction, HeldBackValuesWhereverTheyOccur) {
  struct Case {
    std::vector<std::string> held;
    std::string text, redacted;  // '#' in `redacted` stands for kRedacted
  } cases[] = {
      {{"hunter2-long-password", "hunter2"},
       "model=hunter2-long-password\r\nabc hunter2\nXhunter2Y hunter2.x /hunter2/\n",
       "model=#\r\nabc #\nX#Y #.x /#/\n"},
      // A common word goes out of the program's own words as well.
      {{"root"},
       "Installing luci-app-mihomo (1.0) to root...\nlogin root failed\nuser='root' home=/root",
       "Installing luci-app-mihomo (1.0) to #...\nlogin # failed\nuser='#' home=/#"},
      {{"mihomo"},
       "Configuring luci-app-mihomo.\n/usr/lib/mihomo/ctl ensure\npidof mihomo",
       "Configuring luci-app-#.\n/usr/lib/#/ctl ensure\npidof #"},
      {{"iNet"}, "GL.iNet GL-MT6000", "GL.# GL-MT6000"},
      {{"hunter22"}, "https://root:hunter22@192.168.8.1/", "https://root:#@192.168.8.1/"},
      // Spellings that overlap go as one; side by side, each goes.
      {{"abcd efgh", "efgh ijkl"}, "<abcd efgh ijkl>", "<#>"},
      {{"abcd"}, "abcdabcd", "##"},
      // A value's start repeated before it, and a value that holds another.
      {{"aaaab"}, "aaaaaaaaab aaaa", "aaaaa# aaaa"},
      {{"abcdabce", "dabc"}, "xabcdabcex xdabcx", "x#x x#x"},
      // Broken over lines, it goes from each, also where the line rule hides
      // the line of its first piece.
      {{"Abcd1234"}, "token: Abcd\n1234 rest\nkey Ab\r\ncd1234", "#\n# rest\nkey #\r\n#"},
      {{"abc", "", "xy"}, "abc xy", "abc xy"},
      {{"plain"}, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Redaction(c.held).apply(c.text), r(c.redacted)) << c.text;
  EXPECT_EQ(Redaction({"hunter2-long-password", "hunter2", "abc", ""}).held_back(),
            (std::vector<std::string>{"hunter2-long-password", "hunter2"}));
  // A value with a line break in it, whole or line by line.
  EXPECT_EQ(Redaction({"pass\r\nword"}).apply("a pass\r\nword b\nwords"), r("a #\r\n# b\n#s"));
}

// Nothing of a held-back password, token or subscription URL survives beside
// the characters that join names, percent-encoded as a query value, or broken
// over two lines; and a secret's name after any character that is no part of
// a name hides its line.
TEST(Redaction, NothingOfAHeldBackValueSurvivesWhereverItStands) {
  const std::string password = "Hq7-Wz3pLk9", token = "Tk9f2Lq8Zr4Wm6Yd";
  const std::string sub_url = "https://sub.example/api/v1/client/subscribe/Vexawindows/Ab%2Bcd%3D%3Dxyz";
  const Redaction redaction({password, token, sub_url});
  struct Case {
    std::string text, redacted;  // '#' in `redacted` stands for kRedacted
  };
  std::vector<Case> cases;
  for (const std::string& value : {password, token, sub_url}) {
    for (const char* after : {".", ".yaml", "/x", "-x", "_x"})
      cases.push_back({"fetch " + value + after + " failed", "fetch #" + std::string(after) + " failed"});
    for (const char* before : {"-p", "/", "_"})
      cases.push_back(
          {"sshpass " + std::string(before) + value + " ssh", "sshpass " + std::string(before) + "# ssh"});
    cases.push_back({"login as root with " + value + ".", "login as root with #."});
    // Over two lines, by one line break of either kind, anywhere in the value.
    for (std::size_t cut : {std::size_t{4}, value.size() / 2, value.size() - 4}) {
      cases.push_back({"a " + value.substr(0, cut) + "\n" + value.substr(cut) + " b", "a #\n# b"});
      cases.push_back({"a " + value.substr(0, cut) + "\r\n" + value.substr(cut) + " b", "a #\r\n# b"});
    }
  }
  // The subscription URL as a query value, its own escapes then escaped again,
  // in either case of hex digit.
  const std::string encoded =
      "https%3A%2F%2Fsub.example%2Fapi%2Fv1%2Fclient%2Fsubscribe%2FVexawindows%2FAb%252Bcd%253D%253Dxyz";
  cases.push_back({"GET /import?url=" + encoded + "&name=x", "GET /import?url=#&name=x"});
  cases.push_back({"GET /import?url=" + lower_escapes(encoded), "GET /import?url=#"});
  cases.push_back(
      {"GET /import?url=" + encoded.substr(0, 40) + "\n" + encoded.substr(40), "GET /import?url=#\n#"});
  // Names of secrets the desktop does not hold.
  for (const char* named : {"http://192.168.1.1:9090/ui/?hostname=x&secret=Uk3Lm9Qp", "/ui/?secret=Uk3Lm9Qp",
                            "a=1;token=Uk3Lm9Qp", "{'token': 'Uk3Lm9Qp'}", "{'api_secret':'Uk3Lm9Qp'}"})
    cases.push_back({std::string("ok\n") + named + "\nok", "ok\n#\nok"});

  for (const Case& c : cases) {
    const std::string out = redaction.apply(c.text);
    EXPECT_EQ(out, r(c.redacted)) << c.text;
    for (const std::string& secret : {password, token, sub_url.substr(20), std::string("Uk3Lm9Qp")})
      EXPECT_EQ(testing::leaked_fragment(out, secret, 4), std::nullopt) << c.text;
  }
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
      {"https://sub.example/s/Ab%2Bcd%3D%3Dx", "#x"},                            // inside a longer word
      {"fetch https%3a%2f%2fsub.example%2fs%2fAb%252Bcd%253D%253D", "fetch #"},  // as a query value
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(redaction.apply(text), r(redacted)) << text;
}

// More spellings and breaks: a line break of any kind or several of them
// (a lone carriage return, one before a CRLF), also inside a %XX escape; a
// blank written '+' in a query value; JSON's \u escapes with capital hex
// digits (Java's and .NET's writers); and the base64 of a text that holds the
// value, as a Basic authorization header carries "user:password", wherever
// the header's name stands. Nothing of four characters of a value survives.
TEST(Redaction, LineBreaksEscapesAndBase64OfHeldBackValues) {
  const std::string password = "Hq7-Wz3pLk9", spaced = "my secret p@ss", accented = "p\xc3\xa4sswort1";
  const std::string url = "https://sub.example/api/v1/client/subscribe/Vexawindows/Ab%2Bcd%3D%3Dxyz";
  const std::string encoded = testing::percent_encoded(url);
  const std::size_t escape = encoded.find('%', 20);
  const Redaction redaction({password, spaced, accented, url});
  const std::pair<std::string, std::string> cases[] = {
      {"a Hq7-W\rz3pLk9 b", "a # b"},
      {"a Hq7-W\r\r\nz3pLk9 b", "a #\r\n# b"},
      {"a Hq7-W\n\r\n\nz3pLk9 b", "a #\n\r\n\n# b"},
      {"u=" + encoded.substr(0, escape + 2) + "\n" + encoded.substr(escape + 2), "u=#\n#"},
      {"u=" + encoded.substr(0, escape + 1) + "\r\n" + encoded.substr(escape + 1), "u=#\r\n#"},
      {"q=my+secret+p%40ss&x=1", "q=#&x=1"},
      {"{\"p\":\"p\\u00E4sswort1\"}", "{\"p\":\"#\"}"},
      // base64("root:Hq7-Wz3pLk9"), ("admin:Hq7-Wz3pLk9"), ("adm:Hq7-Wz3pLk9"):
      // the value at each of base64's three alignments, the characters that
      // also hold bits of its neighbours left.
      {"{\"Authorization\": \"Basic cm9vdDpIcTctV3ozcExrOQ==\"}", "{\"Authorization\": \"Basic cm9vdDp#Q==\"}"},
      {"{'authorization': 'Basic YWRtaW46SHE3LVd6M3BMazk='}", "{'authorization': 'Basic YWRtaW46#k='}"},
      {"hdr authorization = Basic YWRtOkhxNy1XejNwTGs5", "hdr authorization = Basic YWRtOk#"},
  };
  for (const auto& [text, redacted] : cases) {
    const std::string out = redaction.apply(text);
    EXPECT_EQ(out, r(redacted)) << text;
    for (const std::string& secret : {password, spaced, url.substr(8), std::string("sswort1")})
      EXPECT_EQ(testing::leaked_fragment(out, secret, 4), std::nullopt) << text;
  }
}

// Lines are judged as the router gave them, before any held-back value is
// taken out: a password that is a piece of a marker, an option's name or a
// secret's name does not turn the line rule off.
TEST(Redaction, LinesJudgedBeforeHeldBackValuesGo) {
  const std::string show =
      "mihomo.main.token='tok'\nmihomo.main.sub_url='https://x'\n\toption api_secret 's'\ntoken: tok\n"
      "password=pw\nmihomo.main.enabled='1'\n";
  const std::pair<const char*, const char*> cases[] = {
      {"mihomo", "#.main.enabled='1'"},         {"main", "mihomo.#.enabled='1'"},
      {"homo", "mi#.main.enabled='1'"},         {"token", "mihomo.main.enabled='1'"},
      {"option", "mihomo.main.enabled='1'"},    {"password", "mihomo.main.enabled='1'"},
      {"api_secret", "mihomo.main.enabled='1'"}};
  for (const auto& [password, kept] : cases)
    EXPECT_EQ(Redaction({password}).apply(show), r(std::string("#\n#\n#\n#\n#\n") + kept + "\n")) << password;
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
      // Not secrets: names that go on longer ones. An option of another
      // package named like a secret is hidden as one.
      {"csrf_token=x\nnetwork.lan.token='x'\ntokens=2", "csrf_token=x\n#\ntokens=2"},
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
      // After any character that is no part of a name.
      {"http://192.168.1.1:9090/ui/?hostname=x&secret=X", true},
      {"/ui/?secret=X", true},
      {"a=1;token=X", true},
      {"{'token': 'X'}", true},
      {"network.lan.token: X", true},
      {"\xc3\xa9token=X", true},
      // A JSON text inside a JSON string, once or twice.
      {"{\"data\":\"{\\\"token\\\":\\\"X\\\"}\"}", true},
      {"\"{\\\"a\\\":\\\"{\\\\\\\"api_secret\\\\\\\":1}\\\"}\"", true},
      {"token\\nexpired", false},
      {"Token Plan 100G", true},  // the account service's texts are spared this rule (ReplyTexts)
      // A name that goes on a longer one, or ends its line, or is followed by
      // anything else.
      {"csrf_token: X", false},
      {"tokens: 2", false},
      {"secretary: X", false},
      {"my2token: X", false},
      {"a token", false},
      {"\toption plan_name 'token'", true},
      {"legacy_critical_uci_warning:keys=token", false},
      {"keys=token,email", false},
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
