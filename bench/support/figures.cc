/*
 * Prints benchmark figures to standard output and parses the counts and comma-separated lists that
 * programs take as arguments.
 */
#include "bench/support/figures.h"

#include <cstdio>
#include <cstdlib>

namespace lumo::bench {

void print_figure(const char* name, const Figure& figure, const char* format) {
  if (figure) {
    std::printf("%s: ", name);
    std::printf(format, *figure);
    std::printf("\n");
  } else {
    std::printf("%s: failed\n", name);
  }
  std::fflush(stdout);
}

bool parse_count(const char* text, long max, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  // Text such as "12x" leaves `end` before the terminator and fails; `out` is overwritten even
  // then.
  return end != text && *end == '\0' && out > 0 && out <= max;
}

std::set<std::string, std::less<>> split_list(std::string_view list) {
  std::set<std::string, std::less<>> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // An empty item between commas is kept, a trailing comma adds none.
    out.emplace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return out;
}

}  // namespace lumo::bench
