/*
 * Orders a query's hits and turns page positions into tokens and back. A digest made by
 * query_digest goes into make_page_token and must be computed anew for read_page_token, which
 * compares it as text, so both functions have to keep the same format. compile_sort checks the
 * requested keys; order_rows then expects each row's keys in that same order and number.
 */
#include "emulator/paging.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "emulator/fnv.h"
#include "emulator/query_terms.h"

namespace lumo::emulator::eval {
namespace {

bool sort_before(const std::vector<SortKey>& keys, const SortRow& a, const SortRow& b) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Json* x = a.keys[i];
    const Json* y = b.keys[i];
    // Records without the field come last in either direction.
    if (!x || !y) {
      // With one value missing, the row that has it goes first whatever the direction; with both
      // missing, the next key decides.
      if (x || y) return x != nullptr;
      continue;
    }
    auto c = compare_json(*x, *y);
    if (c != 0) return keys[i].descending ? c > 0 : c < 0;
  }
  return a.entry->address.path < b.entry->address.path;
}

}  // namespace

std::uint64_t query_digest(const zemtra::v1::QueryIndexRequest& req) {
  std::string s = req.tenant() + '\n' + req.bucket() + '\n' + req.index() + '\n';
  // The page token lies outside the query and is not hashed, so the digest stays the same from
  // page to page.
  s += req.query().SerializeAsString();
  return fnv1a_64(s);
}

std::string make_page_token(std::uint64_t offset, std::uint64_t digest) {
  // At most 43 bytes are needed with the terminator: 5 for the prefix, 20 offset digits, a dot and
  // 16 hex digits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "zpt1.%llu.%016llx", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(digest));
  return buf;
}

lumo::expected<std::uint64_t, StoreError> read_page_token(const std::string& token, std::uint64_t digest) {
  auto invalid = [] {
    return StoreError::invalid(StoreCode::invalid_page_token, "invalid_page_token",
                               "page token is not valid for this query");
  };
  std::string_view t = token;
  if (!t.starts_with("zpt1.")) return lumo::unexpected(invalid());
  t.remove_prefix(5);
  std::size_t dot = t.find('.');
  if (dot == std::string_view::npos) return lumo::unexpected(invalid());
  std::uint64_t offset = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + dot, offset);
  // The error code catches an empty or overflowing offset, the pointer check one such as "12x",
  // where parsing stops at the x.
  if (ec != std::errc() || p != t.data() + dot) return lumo::unexpected(invalid());
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(digest));
  if (t.substr(dot + 1) != expected) return lumo::unexpected(invalid());
  return offset;
}

lumo::expected<std::vector<SortKey>, StoreError> compile_sort(const zemtra::v1::IndexSearch& search, IndexId index) {
  std::vector<SortKey> sort;
  for (const auto& s : search.sort()) {
    if (auto kind = known_field(index, s.field(), "sort"); !kind) return lumo::unexpected(kind.error());
    const bool descending = s.direction() == zemtra::v1::SORT_DIRECTION_DESCENDING;
    if (!descending && s.direction() != zemtra::v1::SORT_DIRECTION_ASCENDING)
      return lumo::unexpected(StoreError::invalid(StoreCode::invalid_request, "invalid_sort", "unknown sort direction")
                                  .with_field(s.field(), "direction"));
    sort.push_back(SortKey{s.field(), descending});
  }
  return sort;
}

void order_rows(std::vector<SortRow>& rows, const std::vector<SortKey>& sort, std::uint64_t end) {
  auto before = [&](const SortRow& a, const SortRow& b) { return sort_before(sort, a, b); };
  // With end 20 and 1000 rows, the first 20 are exact and the other 980 stay in no set order.
  if (end < rows.size()) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(end), rows.end(), before);
  } else {
    std::sort(rows.begin(), rows.end(), before);
  }
}

}  // namespace lumo::emulator::eval
