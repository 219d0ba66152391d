// The kernel's options as the settings cache them: read back only as one flat
// JSON array of strings, with no tree built of anything else.
#include "router/internal/service/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/internal/service/proxy_group.h"

namespace vexa::router::service {
namespace {

TEST(ParseProxyCache, FlatArrayOfStringsOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> options;
  };
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const Case cases[] = {
      {R"(["JP","US"])", {"JP", "US"}},
      {" [\"\\u00e9\", \"a,b\"]\n", {"\xc3\xa9", "a,b"}},
      {"[]", {}},
      {"", {}},
      {R"(["JP",1])", {}},
      {R"(["JP",null])", {}},
      {R"([["JP"]])", {}},
      {R"({"all":["JP"]})", {}},
      {R"("JP")", {}},
      {R"(["JP"] ["US"])", {}},
      {R"(["JP")", {}},
      {"[\"\xff\"]", {}},
      {deep, {}},
      {"[\"JP\"," + deep + "]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProxyCache(c.text), c.options) << c.text.substr(0, 40);
  const std::vector<std::string> options = {"JP", "a\"b", "\\", "\x01"};
  EXPECT_EQ(ParseProxyCache(CompactJSONStrings(options)), options);
}

}  // namespace
}  // namespace vexa::router::service
