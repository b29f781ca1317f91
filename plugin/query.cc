/*
 * Turns one target's JSON into a Query and maps signals and operations to and from their names.
 * Two constant tables serve both directions, so a name that is read and one that is written cannot
 * drift apart. The decoder gives read_object a callback that picks a reader by key and fills the
 * Query in place. The Query is returned only if the whole read succeeds; otherwise the caller gets
 * just the error text.
 */
#include "plugin/query.h"

#include <array>
#include <utility>

#include "plugin/strict_json.h"

namespace lumo::plugin {
namespace {

// A new operation needs a row here, a larger array size and a mention in decode_query's error
// text, which lists the names by hand.
constexpr std::array<std::pair<Operation, std::string_view>, 8> kOperations{{
    {Operation::latest, "latest"},
    {Operation::mean, "mean"},
    {Operation::sum, "sum"},
    {Operation::min, "min"},
    {Operation::max, "max"},
    {Operation::rate, "rate"},
    {Operation::histogram_quantile, "histogram_quantile"},
    {Operation::count, "count"},
}};

constexpr std::array<std::pair<Signal, std::string_view>, 3> kSignals{{
    {Signal::metrics, "metrics"},
    {Signal::logs, "logs"},
    {Signal::traces, "traces"},
}};

}  // namespace

std::string_view signal_name(Signal signal) {
  for (const auto& [s, name] : kSignals) {
    if (s == signal) return name;
  }
  // Signal::unknown has no row, so it ends here; the empty text maps back to unknown.
  return "";
}

Signal signal_from_name(std::string_view name) {
  for (const auto& [s, n] : kSignals) {
    if (n == name) return s;
  }
  return Signal::unknown;
}

std::string_view operation_name(Operation op) {
  for (const auto& [o, name] : kOperations) {
    if (o == op) return name;
  }
  return "";
}

std::optional<Operation> operation_from_name(std::string_view name) {
  for (const auto& [o, n] : kOperations) {
    if (n == name) return o;
  }
  return std::nullopt;
}

lumo::expected<Query, std::string> decode_query(std::string_view json) {
  Query q;
  auto st = read_object(json, [&q](std::string_view key, Value v) -> Status {
    if (key == "signal") {
      std::string name;
      if (auto s = read_string(v, key, name); !s) return s;
      // An unrecognised signal is not an error: "foo" stores Signal::unknown and decoding goes on.
      q.signal = signal_from_name(name);
      return {};
    }
    if (key == "metric") return read_string(v, key, q.metric);
    if (key == "search") return read_string(v, key, q.search);
    if (key == "traceId") return read_string(v, key, q.trace_id);
    if (key == "severity") return read_optional_i32(v, key, q.severity);
    if (key == "operation") {
      std::string name;
      if (auto s = read_string(v, key, name); !s) return s;
      auto op = operation_from_name(name);
      // Unlike a signal, an unrecognised operation such as "avg" fails the decode, because
      // Operation has no member to stand for it.
      if (!op) {
        return lumo::unexpected("`operation`: unknown variant `" + name +
                                "`, expected one of `latest`, `mean`, `sum`, `min`, `max`, "
                                "`rate`, `histogram_quantile`, `count`");
      }
      q.operation = *op;
      return {};
    }
    if (key == "labels") return read_string_map(v, key, q.labels);
    if (key == "groupBy") return read_string_list(v, key, q.group_by);
    if (key == "quantile") return read_optional_f64(v, key, q.quantile);
    if (key == "limit") return read_u64(v, key, q.limit);
    if (key == "pageToken") return read_byte_list(v, key, q.page_token);
    // The status is passed on, so a value that cannot be skipped fails the decode even under an
    // unknown key.
    return skip_value(v);
  });
  if (!st) return lumo::unexpected("invalid query JSON: " + std::move(st).error());
  return q;
}

}  // namespace lumo::plugin
