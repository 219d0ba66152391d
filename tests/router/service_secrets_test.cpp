#include "router/internal/service/service_secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::router::service {
namespace {

TEST(RedactServiceSecrets, RemovesSecretsAtAnyDepthAndWritesCompactSortedJson) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"([{"sub_url":"https://s/x","name":"Basic","serviceid":9,"details":{"password":"p","port":8443}}])",
       R"([{"details":{"port":8443},"name":"Basic","serviceid":9}])"},
      {R"({"a":[{"passwd":1,"token":"t","subscription_url":"u","keep":[{"Password":"case matters"}]}]})",
       R"({"a":[{"keep":[{"Password":"case matters"}]}]})"},
      // Escaping as the router writes strings.
      {R"(["<b>&amp;", "\u2028"])", R"(["\u003cb\u003e\u0026amp;","\u2028"])"},
      // Numbers are doubles in their shortest form.
      {"[5.0, 1e3, 1e20, 1e21, 1e-7, 0.000001, -0.5, 12345678901234567890, 0, -0.0, 1.5e300]",
       "[5,1000,100000000000000000000,1e+21,1e-7,0.000001,-0.5,12345678901234567000,0,-0,1.5e+300]"},
      {"null", "null"},
      {"  {\"z\" : true , \"a\": false}\n", R"({"a":false,"z":true})"},
      // Unchanged: empty, not JSON, a number JSON cannot hold, nested too deep.
      {"", ""},
      {"not json {", "not json {"},
      {R"({"password":"p",)", R"({"password":"p",)"},
      {"[1e400]", "[1e400]"},
      {std::string(20000, '[') + std::string(20000, ']'), std::string(20000, '[') + std::string(20000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 80));
    EXPECT_EQ(RedactServiceSecrets(c.in), c.out);
  }
}

}  // namespace
}  // namespace vexa::router::service
