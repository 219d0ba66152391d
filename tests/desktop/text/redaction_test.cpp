#include "src/text/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::desktop {
namespace {

// Held-back values go wherever they stand, a longer one before a shorter one it
// holds; short values are not looked for; line breaks stay as they were.
TEST(Redaction, HeldBackValuesWhereverTheyStand) {
  Redaction r({"hunter2-long-password", "hunter2", "abc", ""});
  EXPECT_EQ(r.held_back(), (std::vector<std::string>{"hunter2-long-password", "hunter2"}));
  EXPECT_EQ(r.apply("model=Xhunter2-long-passwordY\r\nabc hunter2\n"),
            "model=X<redacted_sensitive>Y\r\nabc <redacted_sensitive>\n");
  EXPECT_EQ(r.apply("plain\r\ntext"), "plain\r\ntext");
  EXPECT_EQ(r.apply(""), "");
  // A value that spans lines is found before the text is split.
  EXPECT_EQ(Redaction({"pass\nword"}).apply("a pass\nword b"), "a <redacted_sensitive> b");
}

// Lines that name a secret are redacted whole, and a value in single or double
// quotes that such a line leaves open takes its further lines with it, up to
// the line that closes it.
TEST(Redaction, SensitiveLinesAndQuotedValuesOverLines) {
  struct Case {
    std::string text, redacted;
  } cases[] = {
      {"ok\nmihomo.main.token='ab\ncd\nef'\nnext", "ok\n<redacted_sensitive>\n<redacted_sensitive>\n<redacted_sensitive>\nnext"},
      {"sub_url=\"https://x\ny\\\"z\nw\"\nnext", "<redacted_sensitive>\n<redacted_sensitive>\n<redacted_sensitive>\nnext"},
      {"\toption token \"ab\ncd\"\n\toption mode 'rule'", "<redacted_sensitive>\n<redacted_sensitive>\n\toption mode 'rule'"},
      {"password=\"a'b\nc'd\ne\"\nnext", "<redacted_sensitive>\n<redacted_sensitive>\n<redacted_sensitive>\nnext"},
      {"api_secret = 'k\nk'\nnext", "<redacted_sensitive>\n<redacted_sensitive>\nnext"},
      {"TOKEN=x\nnext", "<redacted_sensitive>\nnext"},
      // Not secrets: other names, and options of other packages.
      {"csrf_token=x\nnetwork.lan.token='x'\ntokens=2", "csrf_token=x\nnetwork.lan.token='x'\ntokens=2"},
      // A quote that closes on the sensitive line takes nothing further.
      {"password=\"x\"\nnext \"open", "<redacted_sensitive>\nnext \"open"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redaction().apply(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace vexa::desktop
