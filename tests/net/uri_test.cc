/*
 * Checks how a URI reference is split into parts, which texts are accepted, and where an error is
 * reported. One call to parse_uri_reference yields either the parts or an error text with a
 * position. The cases are independent and share no state.
 */
#include "net/uri.h"

#include <gtest/gtest.h>

namespace lumo::net {
namespace {

TEST(UriReference, Parts) {
  auto u = parse_uri_reference("https://user:pw@[2001:db8::1]:8443/a/b?x=1&y#frag");
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_authority);
  // The userinfo stays one string, the brackets are dropped from the host, and the port remains
  // text.
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "2001:db8::1");
  EXPECT_TRUE(u->ip_literal);
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");

  auto relative = parse_uri_reference("/only/a/path");
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->scheme, "");
  EXPECT_FALSE(relative->has_authority);
  EXPECT_EQ(relative->path, "/only/a/path");

  auto future = parse_uri_reference("http://[v1.x]:5");
  ASSERT_TRUE(future.has_value());
  EXPECT_EQ(future->host, "v1.x");
}

// Texts that are URIs by RFC 3986 and texts that are not, including those that a library
// parser we tried mis-read ("host:port" as host plus path) or asserted on.
TEST(UriReference, Validity) {
  for (const char* ok : {"a:", "a+b-c.d:x", "zemtra.example.com:443", "http:///path", "//:80",
                         "https://host:", "https://h/%41%7e", "?q", "#f", "", "https://[::ffff:1.2.3.4]"}) {
    EXPECT_TRUE(parse_uri_reference(ok).has_value()) << ok;
  }
  for (const char* bad : {"https://host:port", "https://host:80x", "https://h:1:2", "HTTPv1.x:]]",
                          "host0: ", "127.0.0.1:8080", "1a:b", ":x", "http://[::1", "http://[::1]x",
                          "http://[1::2::3]", "http://[fe80::1%25eth0]", "http://[v.x]", "https://h/%4g",
                          "https://h/%2", "https://a b", "https://h/\xc3\xa9", "http://a@b@c", "x|y",
                          "https://h/<"}) {
    auto u = parse_uri_reference(bad);
    EXPECT_FALSE(u.has_value()) << bad;
    if (!u) {
      EXPECT_TRUE(u.error().starts_with("syntax error at position ")) << bad;
    }
  }
}

TEST(UriReference, ErrorNamesThePosition) {
  EXPECT_EQ(parse_uri_reference("https://host:8x").error(), "syntax error at position 14");
  EXPECT_EQ(parse_uri_reference("https://h/a b").error(), "syntax error at position 11");
}

}  // namespace
}  // namespace lumo::net
