// The byte limits of a retrieval at their edges: 32 MiB of records in 128 records of exactly
// 256 KiB is read; one byte more is refused before the record that brings it is decoded.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "access/retrieval.h"
#include "tests/support/signal_records.h"
#include "tests/support/streamed_records.h"

namespace lumo::access {
namespace {

constexpr std::int64_t kWindow = 1'700'100'000'000;

TEST(SizeLimits, ThirtyTwoMiBOfRecordsIsTheLimit) {
  auto store = testing::Store::start();
  ASSERT_TRUE(store);
  std::vector<std::string> logs;
  for (int i = 0; i < 128; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e-%03d", i);
    testing::LogSpec spec{.record_id = id, .timestamp_ms = kWindow + i};
    spec.size = kMaxRecordBytes;
    logs.push_back(testing::log_record(spec));
    ASSERT_EQ(logs.back().size(), kMaxRecordBytes);
  }
  store->load("logs.jsonl", logs);
  // One byte just before the window, which would not even decode.
  store->load("envelopes.jsonl",
              {"{\"index\":\"lumo_logs_v2\",\"path\":\"logs/e-extra\",\"record_text\":\"x\","
               "\"fields\":{\"timestamp_ms\":" + std::to_string(kWindow - 1) +
               ",\"record_id\":\"e-extra\"}}"});
  auto connection = store->connect();
  ASSERT_TRUE(connection) << connection.error().message;
  QueryContext ctx;

  auto exact = testing::streamed_logs(ctx, *connection, kWindow, kWindow + 128, std::nullopt,
                                      std::nullopt, {}, 1000, "");
  ASSERT_TRUE(exact) << exact.error().message;
  ASSERT_EQ(exact->records.size(), 128u);
  EXPECT_EQ(exact->records.front().body_bytes + exact->records.back().body_bytes,
            2 * exact->records.front().body_bytes);

  auto over = testing::streamed_logs(ctx, *connection, kWindow - 1, kWindow + 128, std::nullopt,
                                     std::nullopt, {}, 1000, "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "signal response exceeds 32 MiB");
}

}  // namespace
}  // namespace lumo::access
