/*
 * Checks how ConnectionCache reuses, replaces, evicts and refuses connections. The tests pass a
 * plugin context and settings to get_connection and compare the handle, the cache size or the
 * error text. The cache calls the opener given to its constructor when it needs a new connection,
 * so state captured by that opener decides the outcome. With numbers as connections, an equal
 * number means reuse and a different one means a new opening.
 */
#include "plugin/connection_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumo::plugin {
namespace {

using Opened = ConnectionCache<int>::Result;

// Connections are plain numbers here: each opening hands out the next one.
struct Harness {
  // Atomic because the opener can run on several threads at once when different datasources miss
  // together.
  std::atomic<int> opened{0};
  bool fail = false;
  bool throw_once = false;
  // The opener captures this, so the members it reads are declared before the cache, and a Harness
  // has to stay where it was built; the atomic member already rules out copying.
  ConnectionCache<int> cache{[this](const Fingerprint& fp) -> Opened {
    // An empty endpoint fails here, inside the opener, which lets Messages tell it apart from the
    // required fields that are refused before any opening.
    if (fail || fp.endpoint.empty()) {
      return lumo::unexpected(zemtra::transport_failure("no route", "connection refused"));
    }
    return ++opened;
  }};
};

// Two calls with the same arguments give the same fingerprint, so a test changes just the argument
// it is about.
grafana::PluginContext context(std::int64_t org, std::string uid, std::int64_t updated = 1,
                               std::string secret = "s") {
  grafana::PluginContext ctx;
  ctx.org_id = org;
  grafana::DataSourceInstanceSettings ds;
  ds.uid = std::move(uid);
  ds.last_updated_ms = updated;
  ds.decrypted_secure_json_data = {{"clientId", "id"}, {"clientSecret", std::move(secret)}};
  ctx.datasource = ds;
  return ctx;
}

// The bucket keeps the default from Settings, which has to be non-empty: Messages clears it to get
// the required-fields error.
Settings settings(std::string endpoint = "https://zemtra.example:443") {
  Settings s;
  s.endpoint = std::move(endpoint);
  s.tenant = "t";
  return s;
}

TEST(ConnectionCache, ReusesWhileFingerprintUnchanged) {
  Harness h;
  auto a = h.cache.get_connection(context(1, "ds"), settings());
  auto b = h.cache.get_connection(context(1, "ds"), settings());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(h.opened, 1);
  // A changed secret comes with a changed last-updated time: a new connection replaces it.
  auto c = h.cache.get_connection(context(1, "ds", 2, "s2"), settings());
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
  EXPECT_EQ(h.cache.size(), 1u);
  // Each text of the fingerprint counts on its own, even with the same instant.
  auto d = h.cache.get_connection(context(1, "ds", 2, "s3"), settings());
  ASSERT_TRUE(d);
  EXPECT_NE(*d, *c);
}

TEST(ConnectionCache, TlsSettingsArePartOfTheFingerprint) {
  Harness h;
  auto ctx = context(1, "ds");
  // A reference into ctx, so later edits through it are seen by the next get_connection call.
  auto& secure = ctx.datasource->decrypted_secure_json_data;
  secure["tlsCACert"] = "ca-1";
  secure["tlsClientCert"] = "cert-1";
  secure["tlsClientKey"] = "key-1";
  Settings s = settings();
  auto a = h.cache.get_connection(ctx, s);
  // A PEM behind a switched-off toggle is not used, so it changes nothing.
  secure["tlsCACert"] = "ca-2";
  auto b = h.cache.get_connection(ctx, s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Each switched-on setting counts on its own, with the same last-updated instant.
  int last = *b;
  // The changes add up from one round to the next, and their order matters: a toggle has to be on
  // before a new PEM behind it can count.
  for (auto change : std::vector<std::function<void()>>{
           [&] { s.tls_auth_with_ca_cert = true; },
           [&] { secure["tlsCACert"] = "ca-3"; },
           [&] { s.tls_auth = true; },
           [&] { secure["tlsClientKey"] = "key-2"; },
           [&] { secure["tlsClientCert"] = "cert-2"; },
           [&] { s.server_name = "zemtra.internal"; },
       }) {
    change();
    auto c = h.cache.get_connection(ctx, s);
    ASSERT_TRUE(c);
    EXPECT_NE(*c, last);
    last = *c;
  }
  EXPECT_EQ(h.cache.size(), 1u);
}

TEST(ConnectionCache, UnusableTlsSettingsKeepTheirOwnText) {
  ConnectionCache<int> cache([](const Fingerprint&) -> Opened {
    return lumo::unexpected(zemtra::invalid_input(zemtra::kTlsClientKeyMismatch));
  });
  auto r = cache.get_connection(context(1, "ds"), settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, zemtra::kTlsClientKeyMismatch);
  // A failed opening leaves no entry. The text of this input error also reaches the caller as it
  // is, while a transport failure is replaced by a fixed sentence.
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ConnectionCache, OrganisationsAndUidsAreSeparateEntries) {
  Harness h;
  ASSERT_TRUE(h.cache.get_connection(context(1, "a"), settings()));
  ASSERT_TRUE(h.cache.get_connection(context(1, "b"), settings()));
  ASSERT_TRUE(h.cache.get_connection(context(2, "a"), settings()));
  EXPECT_EQ(h.cache.size(), 3u);
  EXPECT_EQ(h.opened, 3);
}

TEST(ConnectionCache, EvictsSmallestKeyAtThirtyTwo) {
  Harness h;
  // Org -1 sorts first as a signed number; "ab" sorts before "abc" (prefix first).
  ASSERT_TRUE(h.cache.get_connection(context(-1, "z"), settings()));
  ASSERT_TRUE(h.cache.get_connection(context(5, "abc"), settings()));
  ASSERT_TRUE(h.cache.get_connection(context(5, "ab"), settings()));
  // Three entries plus these 29 fill the cache to exactly 32, so the next new key has to push one
  // out.
  for (int i = 0; i < 29; ++i) {
    ASSERT_TRUE(h.cache.get_connection(context(7, "ds" + std::to_string(i)), settings()));
  }
  EXPECT_EQ(h.cache.size(), 32u);
  // Using the smallest entry does not protect it.
  ASSERT_TRUE(h.cache.get_connection(context(-1, "z"), settings()));
  ASSERT_TRUE(h.cache.get_connection(context(9, "new"), settings()));
  EXPECT_EQ(h.cache.size(), 32u);
  EXPECT_FALSE(h.cache.contains({-1, "z"}));
  // With -1 gone, the smallest key left is {5, "ab"}, so that one goes next and "abc" stays.
  ASSERT_TRUE(h.cache.get_connection(context(9, "newer"), settings()));
  EXPECT_FALSE(h.cache.contains({5, "ab"}));
  EXPECT_TRUE(h.cache.contains({5, "abc"}));
  // Replacing an entry already cached evicts nothing else.
  ASSERT_TRUE(h.cache.get_connection(context(9, "new", 99), settings()));
  EXPECT_EQ(h.cache.size(), 32u);
  EXPECT_TRUE(h.cache.contains({5, "abc"}));
}

TEST(ConnectionCache, Messages) {
  Harness h;
  grafana::PluginContext none;
  EXPECT_EQ(h.cache.get_connection(none, settings()).error().message,
            "datasource configuration is missing");

  // Reads error() without looking at the result first, so each mutation passed in has to make the
  // call fail.
  auto missing = [&](auto mutate) {
    auto ctx = context(1, "x");
    Settings s = settings();
    mutate(ctx, s);
    return h.cache.get_connection(ctx, s).error().message;
  };
  const std::string required = "Zemtra connection fields are required";
  EXPECT_EQ(missing([](auto&, Settings& s) { s.tenant.clear(); }), required);
  EXPECT_EQ(missing([](auto&, Settings& s) { s.bucket.clear(); }), required);
  EXPECT_EQ(missing([](grafana::PluginContext& c, Settings&) {
              c.datasource->decrypted_secure_json_data.erase("clientId");
            }),
            required);
  EXPECT_EQ(missing([](grafana::PluginContext& c, Settings&) {
              c.datasource->decrypted_secure_json_data["clientSecret"] = "";
            }),
            required);
  // The endpoint is not part of that test: an empty one fails while opening.
  EXPECT_EQ(missing([](auto&, Settings& s) { s.endpoint.clear(); }),
            "cannot connect to Zemtra endpoint");
  EXPECT_EQ(h.opened, 0);
}

TEST(ConnectionCache, FailedOpeningKeepsTheOldEntry) {
  Harness h;
  auto first = h.cache.get_connection(context(1, "ds"), settings());
  ASSERT_TRUE(first);
  h.fail = true;
  auto failed = h.cache.get_connection(context(1, "ds", 2), settings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot connect to Zemtra endpoint");
  // What the opener said stays with the failure, out of sight.
  EXPECT_EQ(failed.error().kind, zemtra::ErrorKind::transport);
  EXPECT_EQ(failed.error().status_code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error().cause, "no route: connection refused");
  h.fail = false;
  // Asks with the first fingerprint again. Getting the first number back shows that the failed
  // replacement did not remove the entry.
  auto again = h.cache.get_connection(context(1, "ds"), settings());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

// A handle whose copy can be made to fail, standing in for an allocation failure while the
// cache holds its lock.
struct Flaky {
  // Shared by all Flaky values, so a test that sets it has to clear it again before other copies
  // are made.
  static inline bool explode = false;
  int v = 0;
  Flaky() = default;
  // Declaring this constructor also removes the implicit move constructor, so moving a Flaky
  // copies it and can throw as well.
  Flaky(const Flaky& o) : v(o.v) {
    if (explode) throw std::runtime_error("copy failed");
  }
  Flaky& operator=(const Flaky& o) = default;
};

TEST(ConnectionCache, AFaultWhileLockedBreaksTheCacheForGood) {
  int n = 0;
  ConnectionCache<Flaky> cache([&](const Fingerprint&) -> ConnectionCache<Flaky>::Result {
    Flaky out;
    out.v = ++n;
    return out;
  });
  ASSERT_TRUE(cache.get_connection(context(1, "a"), settings()));
  Flaky::explode = true;
  // The entry exists, so this call is a hit and the throw comes from copying the handle.
  // Afterwards even uid "b", which was never cached, is refused.
  EXPECT_THROW((void)cache.get_connection(context(1, "a"), settings()), std::runtime_error);
  Flaky::explode = false;
  for (const char* uid : {"a", "b"}) {
    auto r = cache.get_connection(context(1, uid), settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection cache unavailable");
  }
}

TEST(ConnectionCache, ConcurrentMissesEachUseTheirOwnConnection) {
  Harness h;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Three organisations times 40 uids make 120 keys for 32 places, so threads keep evicting
        // each other's entries. All 8 * 200 = 1600 calls still have to get a connection.
        auto c = h.cache.get_connection(context(t % 3, "ds" + std::to_string(i % 40)), settings());
        if (c && *c > 0) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 1600);
  EXPECT_LE(h.cache.size(), 32u);
}


TEST(ConnectionCache, ConcurrentMissesOfOneDatasourceShareOneOpening) {
  std::atomic<int> opened{0};
  std::atomic<bool> fail{false};
  ConnectionCache<int> cache([&](const Fingerprint&) -> Opened {
    // Keeps the opening under way long enough for the other threads to arrive and wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fail) return lumo::unexpected(zemtra::transport_failure("no route"));
    return ++opened;
  });
  // The failing round comes first to show that a shared failure is not remembered: the second
  // round opens anew and gets number 1, as the failing path returns before counting.
  for (bool failing : {true, false}) {
    fail = failing;
    std::vector<std::thread> threads;
    std::vector<Opened> got(8, lumo::unexpected(zemtra::internal_failure("unset")));
    for (int t = 0; t < 8; ++t) {
      // Each thread writes its own slot, so the vector needs no lock; it is read only after the
      // joins.
      threads.emplace_back([&, t] { got[t] = cache.get_connection(context(1, "ds"), settings()); });
    }
    for (auto& th : threads) th.join();
    for (const auto& g : got) {
      if (failing) {
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().message, "cannot connect to Zemtra endpoint");
      } else {
        ASSERT_TRUE(g);
        EXPECT_EQ(*g, 1);
      }
    }
  }
  EXPECT_EQ(opened.load(), 1);
}

}  // namespace
}  // namespace lumo::plugin
