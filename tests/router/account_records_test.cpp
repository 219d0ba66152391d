// The account service's reply records as the client reads them: raw members
// keep the member's bytes as received, null included, and keys match in any
// letter case.
#include "router/internal/transport/account_records.h"

#include <gtest/gtest.h>

namespace vexa::router::transport {
namespace {

TEST(AccountRecords, RawMembersKeepWhatCameNullIncluded) {
  struct Case {
    const char* body;
    std::string profile, services;  // "" for an absent member
  } cases[] = {
      {R"({"status":true,"data":{"profile":null,"services":null}})", "null", "null"},
      {R"({"status":true,"data":{"profile":{"firstname":"A"},"services":[ {"id":7} ]}})",
       R"({"firstname":"A"})", R"([ {"id":7} ])"},
      {R"({"status":true,"data":{"Profile":"text","SERVICES":[]}})", R"("text")", "[]"},
      {R"({"status":true,"data":{"services":[]}})", "", "[]"},
      {R"({"status":true,"data":null})", "", ""},
  };
  for (const auto& c : cases) {
    AllInOneResponse r;
    ASSERT_TRUE(DecodeReply(c.body, &r)) << c.body;
    EXPECT_TRUE(r.status) << c.body;
    EXPECT_EQ(r.data.profile, c.profile) << c.body;
    EXPECT_EQ(r.data.services, c.services) << c.body;
  }
}

TEST(AccountRecords, NullLeavesTypedMembersEmptyAndWrongTypesFail) {
  SessionResponse session;
  ASSERT_TRUE(DecodeReply(R"({"status":null,"Message":null,"data":{"userid":42}})", &session));
  EXPECT_FALSE(session.status);
  EXPECT_EQ(session.message, "");
  EXPECT_EQ(session.data.userid, "42");

  SubscriptionResponse sub;
  ASSERT_TRUE(DecodeReply(R"({"STATUS":true,"data":{"url":null}})", &sub));
  EXPECT_TRUE(sub.status);
  EXPECT_EQ(sub.data.url, "");
  EXPECT_EQ(DecodeReply(R"({"status":"yes"})", &sub).error(), "json_decode_failed: status: expected a boolean");
  EXPECT_EQ(DecodeReply(R"({"data":{"url":5}})", &sub).error(), "json_decode_failed: data.url: expected a string");
}

}  // namespace
}  // namespace vexa::router::transport
