#include <gtest/gtest.h>

#include <string>

#include "router/internal/daemon/request_url.h"
#include "router/internal/platform/text.h"
#include "router/internal/transport/url.h"

namespace vexa::router {
namespace {

using namespace std::string_literals;

TEST(PercentEncode, EdgeCases) {
  const std::string path_plain = "/!$&'()*+,;=:@";
  struct Case {
    std::string in, plain, want;
  } cases[] = {
      {"", "", ""},
      {"Az09-._~", "", "Az09-._~"},
      {"a b", "", "a%20b"},
      {"\r\n\t\x7f"s, "", "%0D%0A%09%7F"},
      {"a\0b"s, "", "a%00b"},
      {"a\0b \n"s, "\0 \n"s, "a%00b%20%0A"},  // blanks and control bytes never pass
      {"a/b", "", "a%2Fb"},
      {"a/b", path_plain, "a/b"},
      {"100%", "", "100%25"},
      {"100%", "%", "100%25"},  // a plain '%' would no longer decode back
      {"\xC3\xA9\xFF\x80"s, "", "%C3%A9%FF%80"},
      {"\xC3\xA9"s, "\xC3\xA9"s, "%C3%A9"},  // nor bytes past 0x7F
      {"?#[] ", path_plain, "%3F%23%5B%5D%20"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::PercentEncode(c.in, c.plain), c.want) << c.want;
}

// Both users of the encoder: every byte comes back from the decoder, and what
// the daemon puts into a Location header carries no control character.
TEST(PercentEncode, EveryByteRoundTripsThroughBothCallers) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string segment = transport::EscapePathSegment(all);
  EXPECT_EQ(segment.find('/'), std::string::npos);
  EXPECT_EQ(transport::PercentDecode(segment), all);
  std::string location = daemon::EscapePath("/" + all);
  for (unsigned char c : location) EXPECT_TRUE(c > 0x20 && c < 0x7F) << int(c);
  auto parsed = daemon::ParseRequestTarget(location);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path, "/" + all);
}

}  // namespace
}  // namespace vexa::router
