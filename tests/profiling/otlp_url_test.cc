// The OTLP collector URL rules over the RFC 3986 parser of net/, and the proxy chosen for a URL.
#include "plugin/otlp/http_url.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/otlp/env.h"

namespace lumo::otlp {
namespace {

// The collector URL's parts, taken from the RFC 3986 parser, and the faults it names without
// repeating the URL.
TEST(OtlpUrl, PartsAndFaults) {
  struct Good {
    const char* url;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* path;
    const char* userinfo;  // null: none
    bool address;
  } good[] = {
      {"http://c.example", false, "c.example", 80, "c.example", "/", nullptr, false},
      {"HTTPS://C.example:4318/v1/traces?x=1#frag", true, "C.example", 4318, "C.example:4318",
       "/v1/traces?x=1", nullptr, false},
      {"http://h?q", false, "h", 80, "h", "/?q", nullptr, false},
      {"http://h:/p", false, "h", 80, "h", "/p", nullptr, false},
      {"https://[::1]:8443/", true, "::1", 8443, "[::1]:8443", "/", nullptr, true},
      {"https://[2001:db8::1]/", true, "2001:db8::1", 443, "[2001:db8::1]", "/", nullptr, true},
      {"http://u:p%40ss@127.0.0.1:9/", false, "127.0.0.1", 9, "127.0.0.1:9", "/", "u:p@ss", true},
      {"http://@h/", false, "h", 80, "h", "/", "", false},
  };
  for (const auto& g : good) {
    auto t = http::parse_url(g.url);
    ASSERT_TRUE(t.has_value()) << g.url << ": " << t.error();
    EXPECT_EQ(t->tls, g.tls) << g.url;
    EXPECT_EQ(t->host, g.host) << g.url;
    EXPECT_EQ(t->port, g.port) << g.url;
    EXPECT_EQ(t->host_header, g.host_header) << g.url;
    EXPECT_EQ(t->path, g.path) << g.url;
    EXPECT_EQ(t->userinfo.has_value(), g.userinfo != nullptr) << g.url;
    if (t->userinfo && g.userinfo) {
      EXPECT_EQ(*t->userinfo, g.userinfo) << g.url;
    }
    EXPECT_EQ(t->host_is_address, g.address) << g.url;
  }
  struct Bad {
    const char* url;
    const char* why;
  } bad[] = {
      {"c.example:4318", "invalid OTLP URL: no scheme"},
      {"ftp://c.example/", "invalid OTLP URL: the scheme is neither http nor https"},
      {"http://:80/", "invalid OTLP URL: no host"},
      {"http://h:0/", "invalid OTLP URL: invalid port"},
      {"http://h:65536/", "invalid OTLP URL: invalid port"},
      {"http://[::1/", "invalid OTLP URL: not a valid URI (syntax error at position 11)"},
      {"http://u:secret@h/a b", "invalid OTLP URL: not a valid URI (syntax error at position 19)"},
      {"http://h:80x/", "invalid OTLP URL: not a valid URI (syntax error at position 11)"},
  };
  for (const auto& b : bad) {
    auto t = http::parse_url(b.url);
    ASSERT_FALSE(t.has_value()) << b.url;
    EXPECT_EQ(t.error(), b.why) << b.url;
  }
}

TEST(OtlpProxy, ChosenFromTheConventionalVariables) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    const char* url;
    Vars vars;
    const char* proxy;
  };
  const Case cases[] = {
      {"none set", "https://c.example:4318/v1/traces", {}, ""},
      {"https", "https://c.example/v1/traces", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"lower case first", "https://c.example/", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "http://a:1"},
      {"http reads only the lower-case name", "http://c.example/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http", "http://c.example/", {{"http_proxy", "p:8080"}}, "p:8080"},
      {"all_proxy as the fallback", "http://c.example/", {{"ALL_PROXY", "http://all:1"}}, "http://all:1"},
      {"no_proxy names the host", "https://c.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.org, c.example"}}, ""},
      {"no_proxy names the domain", "https://a.b.example/", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example"}}, ""},
      {"no_proxy matches labels only", "https://notexample/", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example"}}, "http://p:1"},
      {"no_proxy star", "https://c.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
      {"no_proxy with a port and an address", "http://[::1]:4318/", {{"http_proxy", "http://p:1"}, {"no_proxy", "localhost:4318,[::1]"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_for(c.url, env_from(c.vars)), c.proxy) << c.what;

  auto cfg = exporter_config(Signal::traces, env_from({{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c.example"},
                                                         {"https_proxy", "http://p:3128"}}));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->proxy, "http://p:3128");
}

}  // namespace
}  // namespace lumo::otlp
