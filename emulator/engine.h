// emulator/: the Zemtra store emulator, the stand-in store that integration tests, benchmarks and
// the demo talk to (records and their indexes, query evaluation, credentials, faults, the gRPC
// services), and the helpers other rooms' tests use to start and steer it (process.h,
// control.h). It uses base/, the zemtra.v1 wire schema and its own control schema, and none of
// the plugin's code: it answers from the wire schema alone, so a fault in the store client or
// the access layer cannot hide behind the same code here.
//
// Evaluation of QueryIndex requests over the records the emulator holds.
//
// A request is checked completely (index, fields, operators, operands, aggregation shapes,
// page token) before any record is looked at, so a malformed request always fails the same way
// whatever the data. Evaluation then filters the owner's entries of the index, applies the
// keyed filters, sorts, pages, and computes facets and aggregations over every matching
// record (not only the returned page). This file holds those steps in their order; each step's
// rules have a file of their own: predicate.h, keyed_filter.h, aggregation.h, paging.h, and the
// terms they share, query_terms.h.
//
//   auto reader = store.read();
//   auto response = evaluate_query(reader, request);   // QueryIndexResponse or StoreError
#pragma once

#include <cstdint>

#include "base/expected.h"
#include "emulator/records.h"
#include "emulator/store_error.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::emulator {

// The most hits one page may ask for.
inline constexpr std::uint32_t kMaxHitLimit = 10000;

lumo::expected<zemtra::v1::QueryIndexResponse, StoreError> evaluate_query(
    const RecordStore::Reader& reader, const zemtra::v1::QueryIndexRequest& request);

// Splits text into lower-cased word tokens the way full-text matching sees it.
std::vector<std::string> text_tokens(std::string_view text);

}  // namespace lumo::emulator
