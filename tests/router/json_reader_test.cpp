#include "router/internal/platform/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "router/internal/config/backend.h"
#include "router/internal/contract/requests.h"
#include "router/internal/contract/responses.h"
#include "router/internal/service/controller_reply.h"
#include "router/internal/service/service_record.h"
#include "router/internal/service/service_secrets.h"
#include "router/internal/transport/account_records.h"
#include "router/internal/transport/pins.h"
#include "tests/router/test_dir.h"

namespace vexa::router {
namespace {

TEST(JsonReader, RequestsFollowTheReadingRules) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    const char* email;
    const char* token;
    const char* error;  // empty: no error
  } cases[] = {
      {"", "", "", ""},
      {" \n\t ", "", "", ""},
      {"null", "", "", ""},
      {"{}", "", "", ""},
      {R"({"email":"a@b","token":"t"})", "a@b", "t", ""},
      {R"({"Email":"a@b","TOKEN":"t"})", "a@b", "t", ""},
      {R"({"EMAIL":"upper","email":"exact"})", "exact", "", ""},
      {R"({"email":"exact","EMAIL":"later"})", "later", "", ""},
      {R"({"email":"a","extra":{"email":"nested"},"list":[1,2]})", "a", "", ""},
      {R"({"email":null,"token":"t"})", "", "t", ""},
      {R"({"email":5,"token":"t"})", "", "t", "json: cannot unmarshal number into field LoginRequest.email of type string"},
      {R"({"email":{"x":1},"token":"t"})", "", "t", "json: cannot unmarshal object into field LoginRequest.email of type string"},
      {"[1]", "", "", "json: cannot unmarshal array into value of type LoginRequest"},
      {"\"x\"", "", "", "json: cannot unmarshal string into value of type LoginRequest"},
      {"{", "", "", "unexpected end of JSON input"},
      {"{\n", "", "", "unexpected end of JSON input"},
      {R"({"email":"a","token":"t")", "", "", "unexpected end of JSON input"},
      {R"({"email":"a"} x)", "", "", "invalid character 'x' at offset 15"},
      {R"({"email":"a",})", "", "", "invalid character '}' at offset 14"},
      // The offending character never reaches the text raw: invalid UTF-8 is
      // replaced, control characters are escaped, a valid one stays whole.
      {"\xFF", "", "", "invalid character '\xEF\xBF\xBD' at offset 1"},
      {"{\"email\":\"a\xFF\"}", "", "", "invalid character '\xEF\xBF\xBD' at offset 12"},
      {"{\"email\":\"a\xC3(\"}", "", "", "invalid character '(' at offset 13"},
      {"\xC3\xA9", "", "", "invalid character '\xC3\xA9' at offset 1"},
      {"{\"email\":\"a\nb\"}", "", "", "invalid character '\\n' at offset 12"},
      {"\x1B[2J", "", "", "invalid character '\\x1b' at offset 1"},
      // A NUL byte ends no input early, in a string or after the value.
      {"{\"email\":\"a\"}\0"s, "", "", "invalid character '\\x00' at offset 14"},
      {"{\"email\":\"a\0b\"}"s, "", "", "invalid character '\\x00' at offset 12"},
      {"{\"email\":\"a\"}\0}"s, "", "", "invalid character '\\x00' at offset 14"},
      {"{\"email\":x\0"s, "", "", "invalid character 'x' at offset 10"},
  };
  for (const auto& c : cases) {
    contract::LoginRequest req;
    auto r = contract::ReadJson(c.in, req);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.in;
    EXPECT_EQ(req.email, c.email) << c.in;
    EXPECT_EQ(req.token, c.token) << c.in;
  }
}

TEST(JsonReader, EveryRequestRecordReadsItsKeys) {
  contract::StatusRequest status;
  ASSERT_TRUE(contract::ReadJson(R"({"switch":"1","mode":"rule","region":"HK","currentregion":"JP"})", status));
  EXPECT_EQ(status.switch_, "1");
  EXPECT_EQ(status.mode, "rule");
  EXPECT_EQ(status.region, "HK");
  EXPECT_EQ(status.current_region, "JP");

  contract::SettingsRequest settings;
  ASSERT_TRUE(contract::ReadJson(R"({"proxy_backend":"tun","tun_device":"tun1","tproxy_port":"7893"})", settings));
  EXPECT_EQ(settings.proxy_backend, "tun");
  EXPECT_EQ(settings.tun_device, "tun1");
  EXPECT_EQ(settings.tproxy_port, "7893");

  contract::ServicesRequest services;
  ASSERT_TRUE(contract::ReadJson(R"({"userid":" 42 "})", services));
  EXPECT_EQ(services.userid, " 42 ");
  contract::PlanSelectRequest plan;
  ASSERT_TRUE(contract::ReadJson(R"({"Plan_ID":"7"})", plan));
  EXPECT_EQ(plan.plan_id, "7");
}

// `depth` containers, one inside the other, around `inner`: objects
// ({"a":...}) or arrays ([...]).
std::string Nested(int depth, bool objects, const std::string& inner = "1") {
  std::string out;
  out.reserve(static_cast<size_t>(depth) * 6 + inner.size());
  for (int i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
  out += inner;
  out.append(static_cast<size_t>(depth), objects ? '}' : ']');
  return out;
}

// Every reader of JSON from outside, fed a document whose deepest point lies
// `depth` containers down (the reader's own record included): at the bound it
// is read, one past it and far past it (where a recursive copy of the tree
// once overflowed the stack) it fails as malformed input does in that reader.
TEST(JsonDepth, EveryReaderTakesTheBoundAndRefusesOnePastIt) {
  testing::TestDir dir;
  const int kBound = platform::kMaxJsonDepth;
  struct Reader {
    const char* name;
    // The document with a member or element nested `depth - own` deeper,
    // where `own` is the depth of the reader's own record around it.
    int own;
    std::function<std::string(const std::string& deep)> document;
    // "" when read; otherwise what the reader made of it.
    std::function<std::string(const std::string& doc)> read;
  } readers[] = {
      {"request body (daemon, api standard input)", 1,
       [](const std::string& deep) { return R"({"email":"e","deep":)" + deep + "}"; },
       [](const std::string& doc) {
         contract::LoginRequest req;
         auto r = contract::ReadJson(doc, req);
         if (r && req.email == "e") return std::string();
         return r ? "email " + req.email : r.error();
       }},
      {"lifecycle reply", 1, [](const std::string& deep) { return R"({"ok":true,"x":)" + deep + "}"; },
       [](const std::string& doc) {
         contract::OKResponse reply;
         auto r = contract::ReadJson(doc, reply);
         return r && reply.ok ? std::string() : r ? "not ok" : r.error();
       }},
      {"controller group reply", 3,
       [](const std::string& deep) {
         return R"({"name":"Proxies","now":"a","all":["a"],"proxies":{"Other":{"x":)" + deep + "}}}";
       },
       [](const std::string& doc) {
         const std::string_view wanted[] = {"Proxies"};
         auto r = service::DecodeProxiesReply(doc, wanted, true);
         return r && r->group.now == "a" ? std::string() : r ? "no group" : r.error();
       }},
      {"controller proxies map", 3,
       [](const std::string& deep) { return R"({"proxies":{"Proxy":{"now":"b","all":["b"],"x":)" + deep + "}}}"; },
       [](const std::string& doc) {
         const std::string_view wanted[] = {"Proxies", "Proxy"};
         auto r = service::DecodeProxiesReply(doc, wanted, false);
         return r && r->groups.count("Proxy") ? std::string() : r ? "no group" : r.error();
       }},
      {"controller configs", 1, [](const std::string& deep) { return R"({"mode":"rule","x":)" + deep + "}"; },
       [](const std::string& doc) {
         auto r = service::DecodeConfigsMode(doc);
         return r && *r == "rule" ? std::string() : r ? "mode " + *r : r.error();
       }},
      {"account reply", 2,
       [](const std::string& deep) { return R"({"status":true,"data":{"services":[],"x":)" + deep + "}}"; },
       [](const std::string& doc) {
         transport::AllInOneResponse reply;
         auto r = transport::DecodeReply(doc, &reply);
         return r && reply.status ? std::string() : r ? "not ok" : r.error();
       }},
      {"services list", 2, [](const std::string& deep) { return R"([{"serviceid":7,"x":)" + deep + "}]"; },
       [](const std::string& doc) {
         return service::FindSelectedService(doc, "7") ? std::string() : std::string("no service");
       }},
      {"services list without its secrets", 2,
       [](const std::string& deep) { return R"([{"password":"p","x":)" + deep + "}]"; },
       [](const std::string& doc) {
         std::string out = service::RedactServiceSecrets(doc);
         return out.find("password") == std::string::npos ? std::string() : std::string("unchanged");
       }},
      {"pin file", 1,
       [](const std::string& deep) {
         return R"({"version":"v","policies":[{"name":"n","domains":["x.example"],"pins":["sha256/AAAA"]}],"x":)" +
                deep + "}";
       },
       [&dir](const std::string& doc) {
         std::ofstream(dir / "pins.json") << doc;
         return transport::LoadPinsetCandidate(dir / "pins.json") ? std::string() : std::string("no pin set");
       }},
  };
  for (const auto& r : readers) {
    for (bool objects : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (objects ? ", objects" : ", arrays"));
      EXPECT_EQ(r.read(r.document(Nested(kBound - r.own, objects))), "");
      const std::string past = r.document(Nested(kBound - r.own + 1, objects));
      const std::string far = r.document(Nested(100000, objects));
      EXPECT_NE(r.read(past), "");
      EXPECT_NE(r.read(far), "");
      if (r.own == 1 && std::string(r.name).starts_with("request")) {
        // The reader's own syntax error, at the bracket one past the bound.
        const size_t at = past.find(objects ? "{\"a\":" : "[") + (kBound - 1) * (objects ? 5 : 1) + 1;
        EXPECT_EQ(r.read(past), std::string("invalid character '") + (objects ? '{' : '[') + "' at offset " +
                                    std::to_string(at));
      }
    }
  }
}

// The events of a document, as text: what a reader of pulled input sees.
class EventText : public platform::JsonEvents {
 public:
  std::string text;
  bool null() override { return Add("null"); }
  bool boolean(bool b) override { return Add(b ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Add(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return Add(s); }
  bool string(string_t& s) override { return Add("s" + std::to_string(s.size())); }
  bool binary(binary_t&) override { return Add("binary"); }
  bool start_object(std::size_t) override { return Add("{"); }
  bool end_object() override { return Add("}"); }
  bool start_array(std::size_t) override { return Add("["); }
  bool end_array() override { return Add("]"); }
  bool key(string_t& k) override { return Add(k + ":"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Add(const std::string& event) {
    text += event + " ";
    return true;
  }
};

// `doc` pulled `piece` bytes at a time; the pull fails once `fail_at` bytes
// are given. The events and the outcome ("" when the parse went through).
std::string PullEvents(const std::string& doc, size_t piece, size_t fail_at = std::string::npos) {
  size_t at = 0;
  platform::JsonPull pull = [&](char* buf, size_t n) -> std::optional<size_t> {
    if (at >= fail_at) return std::nullopt;
    n = std::min({n, piece, doc.size() - at, fail_at - at});
    doc.copy(buf, n, at);
    at += n;
    return n;
  };
  EventText events;
  auto error = platform::ParseJsonEvents(pull, events);
  return events.text + "| " + error.value_or("");
}

// A reply read as it comes gives the same events however it is cut into
// pieces. A read that fails ends the parse where it stands, even inside a
// string of megabytes: the events up to it have been given, and the failure
// is the read's (the parser's syntax error would quote the whole string).
TEST(JsonReader, PulledInputIsReadTheSameInAnyPiecesAndAFailedReadEndsIt) {
  const std::string doc = R"({"a":[1,-2,2.5,true,null,"x\u00e9"],"long":")" + std::string(100000, 'A') + R"("})";
  const std::string events = "{ a: [ 1 -2 2.5 true null s3 ] long: s100000 } | ";
  for (size_t piece : {size_t{1}, size_t{7}, size_t{16384}, doc.size()})
    EXPECT_EQ(PullEvents(doc, piece), events) << piece;
  EXPECT_EQ(PullEvents(R"({"a":[1,}x)", 1), "{ a: [ 1 | invalid JSON at offset 9");
  const size_t inside_the_long_string = doc.size() - 1000;
  for (size_t piece : {size_t{1}, size_t{4096}})
    EXPECT_EQ(PullEvents(doc, piece, inside_the_long_string),
              "{ a: [ 1 -2 2.5 true null s3 ] long: | invalid JSON: the read failed after " +
                  std::to_string(inside_the_long_string) + " bytes")
        << piece;
  EXPECT_EQ(PullEvents(doc, 5, 0), "| invalid JSON: the read failed after 0 bytes");
}

TEST(Backend, OnlyExactTunIsTun) {
  EXPECT_EQ(config::NormalizeBackend("tun"), "tun");
  for (const char* other : {"TUN", " tun", "tun ", "", "tproxy", "x"}) EXPECT_EQ(config::NormalizeBackend(other), "tproxy");
}

}  // namespace
}  // namespace vexa::router
