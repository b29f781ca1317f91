/*
 * Checks the order in which route_resource decides: first the method, then the path, and only then
 * the connection. Each test passes a ConnectionSource that yields an error, so no store is needed.
 * The first test also counts the calls to it, which shows when a request was turned away early.
 */
#include "plugin/resources.h"

#include <gtest/gtest.h>

namespace lumo::plugin {
namespace {

// These paths are decided before any connection is sought.
TEST(Resources, MethodThenPath) {
  int sought = 0;
  ConnectionSource never = [&]() -> lumo::expected<access::StoreConnection, access::Error> {
    ++sought;
    return lumo::unexpected(zemtra::invalid_input("no"));
  };
  // POST to an unknown path gives 405 and not 404, which shows that the method is checked first.
  // Methods and paths are both case-sensitive, and a trailing slash makes a path unknown.
  struct Case {
    const char* method;
    const char* path;
    int code;
    const char* body;
  } cases[] = {
      {"POST", "metrics", 405, "Only GET is supported"},
      {"POST", "nowhere", 405, "Only GET is supported"},
      {"get", "metrics", 405, "Only GET is supported"},
      {"GET", "metrics/", 404, "Resource not found"},
      {"GET", "/api/metrics", 404, "Resource not found"},
      {"GET", "", 404, "Resource not found"},
      {"GET", "Metrics", 404, "Resource not found"},
  };
  for (const auto& c : cases) {
    grafana::CallResourceRequest req;
    req.method = c.method;
    req.path = c.path;
    auto r = route_resource(req, never);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.headers.empty());
  }
  // Stays at zero only if each case above was answered without asking for a connection.
  EXPECT_EQ(sought, 0);
}

TEST(Resources, NoConnectionIsADiscoveryFailure) {
  ConnectionSource none = []() -> lumo::expected<access::StoreConnection, access::Error> {
    return lumo::unexpected(zemtra::invalid_input("Zemtra connection fields are required"));
  };
  // Both forms, with and without a leading slash, get past the path check, or the answer would be
  // 404.
  for (const char* path : {"metrics", "/labels"}) {
    grafana::CallResourceRequest req;
    req.method = "GET";
    req.path = path;
    req.url = std::string(path) + "?metric=a&label=service.name";
    auto r = route_resource(req, none);
    EXPECT_EQ(r.code, 502);
    // The message from the connection source does not appear in the body; the caller sees only
    // this fixed text.
    EXPECT_EQ(r.body, "Discovery failed or exceeded its bounded range; verify datasource access");
  }
}

}  // namespace
}  // namespace lumo::plugin
