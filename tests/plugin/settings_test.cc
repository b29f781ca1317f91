#include "plugin/settings.h"

#include <gtest/gtest.h>

namespace lumo::plugin {
namespace {

TEST(Settings, DefaultsAndUnknownKeys) {
  for (const char* text : {"", "{}", R"({"other":{"x":1}})"}) {
    auto s = decode_settings(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->endpoint, "");
    EXPECT_EQ(s->tenant, "");
    EXPECT_EQ(s->bucket, "metrics");
  }
  auto s = decode_settings(R"({"endpoint":"https://z:443","tenant":"t","bucket":""})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->endpoint, "https://z:443");
  EXPECT_EQ(s->tenant, "t");
  EXPECT_EQ(s->bucket, "");  // an explicit empty bucket is kept, and refused when connecting
}

TEST(Settings, Refused) {
  for (const char* text : {R"({"tenant":5})", R"({"tenant":null})", R"({"tenant":"a","tenant":"b"})",
                           R"({"x":{"a":1,"a":2}})", "[]", "{"}) {
    EXPECT_FALSE(decode_settings(text)) << text;
  }
}

TEST(Secrets, KnownNamesOnly) {
  auto s = decode_secrets({{"clientId", "id"}, {"clientSecret", "sec"}, {"other", "x"}});
  EXPECT_EQ(s.client_id, "id");
  EXPECT_EQ(s.client_secret, "sec");
  auto empty = decode_secrets({});
  EXPECT_EQ(empty.client_id, "");
  EXPECT_EQ(empty.client_secret, "");
}

}  // namespace
}  // namespace lumo::plugin
