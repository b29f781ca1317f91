// Kept apart from the quick frame tests: it commits 2 GiB of memory for a moment (label
// "large", so a run can leave it out with `ctest -LE large`).
#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "grafana/arrow/writer.h"
#include "grafana/frame.h"

namespace lumo::grafana {
namespace {

// Text past Arrow's int32 offsets cannot be written: the field says so instead of wrapping.
// Needs 2 GiB of memory for a moment; the source is untouched anonymous memory.
TEST(Field, TextBeyondInt32OffsetsFailsCleanly) {
  const std::size_t max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  void* src = mmap(nullptr, max, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(src, MAP_FAILED);
  {
    Field f = Field::text("big");
    f.reserve(2, max + 1);
    f.append_text(std::string_view(static_cast<const char*>(src), max));
    EXPECT_TRUE(f.check());
    EXPECT_EQ(f.text_offsets().back(), std::numeric_limits<std::int32_t>::max());
    f.append_text("x");
    auto r = f.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "field \"big\" holds more than 2147483647 bytes of text");
    Frame frame("f");
    frame.fields.push_back(std::move(f));
    EXPECT_FALSE(write_arrow_file(frame));
  }
  munmap(src, max);
}

}  // namespace
}  // namespace lumo::grafana
