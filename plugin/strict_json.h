// Strict reading of the JSON objects Grafana sends us (query targets, datasource jsonData).
//
// Grafana's objects are decoded member by member: a text above kMaxObjectBytes is refused
// unread, a name given twice at any depth is refused,
// the document must be one object with nothing after it, and an empty text reads as {}.
//
//   auto ok = lumo::plugin::read_object(text, [&](std::string_view key, Value v) {
//     if (key == "tenant") return read_string(v, key, out.tenant);
//     return skip_value(v);  // unknown members are validated and ignored
//   });
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace lumo::plugin {

using Value = simdjson::ondemand::value;
using Status = lumo::expected<void, std::string>;
using MemberFn = std::function<Status(std::string_view key, Value value)>;

/// The largest JSON text accepted for one query target or one datasource's settings.
inline constexpr std::size_t kMaxObjectBytes = 1024 * 1024;
inline constexpr std::string_view kObjectTooLarge = "JSON text exceeds the limit of 1048576 bytes";

/// Walks the top-level object of `text`, calling `member` once per member in order.
Status read_object(std::string_view text, const MemberFn& member);

/// Validates a value of any shape, refusing duplicate member names inside it.
Status skip_value(Value value);

Status read_string(Value value, std::string_view key, std::string& out);
Status read_bool(Value value, std::string_view key, bool& out);
Status read_string_map(Value value, std::string_view key, std::map<std::string, std::string>& out);
Status read_string_list(Value value, std::string_view key, std::vector<std::string>& out);
Status read_u64(Value value, std::string_view key, std::uint64_t& out);
Status read_optional_i32(Value value, std::string_view key, std::optional<std::int32_t>& out);
Status read_optional_f64(Value value, std::string_view key, std::optional<double>& out);
Status read_byte_list(Value value, std::string_view key, std::string& out);

}  // namespace lumo::plugin
