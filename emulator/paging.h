// Paging and order of a query's hits. A page token names the offset of the next page and a
// digest of the request it belongs to (tenant, bucket, index and query), so a token replayed
// against another query is refused. Hits sort by the requested keys, records without a key
// last in either direction, and by path when the keys tie, which makes the order total.
//
//   std::uint64_t digest = eval::query_digest(request);
//   std::string next = eval::make_page_token(end, digest);            // "zpt1.<offset>.<digest>"
//   auto offset = eval::read_page_token(request.page_token(), digest);  // or invalid_page_token
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.h"
#include "emulator/records.h"
#include "emulator/store_error.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::emulator::eval {

std::uint64_t query_digest(const zemtra::v1::QueryIndexRequest& req);
std::string make_page_token(std::uint64_t offset, std::uint64_t digest);
lumo::expected<std::uint64_t, StoreError> read_page_token(const std::string& token, std::uint64_t digest);

struct SortKey {
  std::string field;
  bool descending = false;
};

// Sort values looked up once per record rather than once per comparison.
struct SortRow {
  std::vector<const Json*> keys;
  const IndexEntry* entry;
  std::size_t matched;  // position in the matched list
};

lumo::expected<std::vector<SortKey>, StoreError> compile_sort(const zemtra::v1::IndexSearch& search, IndexId index);

// Puts `rows` in sort order up to `end`; the order is total (paths are unique), so only the
// rows up to the end of the page need it.
void order_rows(std::vector<SortRow>& rows, const std::vector<SortKey>& sort, std::uint64_t end);

}  // namespace lumo::emulator::eval
