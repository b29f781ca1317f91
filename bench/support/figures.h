// What the benchmark programs share for their command lines and output: one "name: value"
// line per figure (or "name: failed"), counts and lists given as arguments.
//
//   lumo::bench::print_figure("neighbour_health_ms", figure, "%.1f");
//   long n = 0;
//   if (!lumo::bench::parse_count(argv[i], 3600, n)) return usage("--seconds needs 1..3600");
//   std::set<std::string, std::less<>> phases = lumo::bench::split_list("soak,restart");
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumo::bench {

/// \brief A figure, or why it could not be measured.
using Figure = lumo::expected<double, std::string>;

/// \brief Prints "name: value" with `format` (a printf format of one double), or "name: failed",
/// and flushes, so that a later phase that hangs loses no figure.
void print_figure(const char* name, const Figure& figure, const char* format);

/// \brief A whole decimal number from 1 to `max`.
bool parse_count(const char* text, long max, long& out);

/// \brief The items of a comma-separated list.
std::set<std::string, std::less<>> split_list(std::string_view list);

}  // namespace lumo::bench
