// Our Arrow files read by a reader we did not write: the npm package apache-arrow, through
// arrow-reader/read.js. Needs node and `npm ci --prefix tests/grafana/arrow-reader`.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arrow_test_frames.h"
#include "grafana/arrow/writer.h"
#include "json/value.h"

namespace lumo::grafana {
namespace {

// Two frames are written to temporary files, a node process reads both and prints one JSON array,
// and the test compares that array with the frames still in memory. read_with_node builds the
// command, collects its output and parses it. at and str then reach into the parsed result, so
// that a missing key shows as a failed comparison.
const std::string kNode = LUMO_NODE_EXECUTABLE;
const std::string kReaderDir = LUMO_ARROW_READER_DIR;

// Any failure of stat counts as absent, including a directory that may not be entered.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Inside single quotes the shell treats everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs the reader over the files; its standard output, or an error text.
lumo::expected<json::Value, std::string> read_with_node(const std::vector<std::string>& files) {
  std::string cmd = shell_quote(kNode) + " " + shell_quote(kReaderDir + "/read.js");
  for (const auto& f : files) cmd += " " + shell_quote(f);
  // With stderr joined in, a failure carries node's own message. The price is that a mere warning
  // on stderr also ends up in the text to be parsed.
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return lumo::unexpected(std::string("cannot start node"));
  std::string out;
  std::array<char, 65536> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose waits for the child and returns its wait status, so nonzero covers both an error exit
  // and death by a signal.
  const int status = ::pclose(p);
  if (status != 0) return lumo::unexpected("node failed: " + out);
  auto v = json::parse_document(out, 128);
  if (!v) return lumo::unexpected(v.error() + ": " + out);
  return v;
}

// The process id keeps test runs at the same time off each other's files. The temporary stream
// closes at the end of its statement, so the bytes are on file before node opens it.
std::string write_file(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + "lumo_arrow_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// An absent key gives a shared null value, so calls can be nested. It cannot be told from a key
// that holds null. The reference otherwise points into v, which must outlive it.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* m = v.find(key);
  return m ? *m : missing;
}

// Strings come back bare and everything else as JSON text, so the number 13 and the string "13"
// compare equal.
std::string str(const json::Value& v) { return v.is_string() ? v.as_string() : json::to_json(v); }

TEST(ArrowNodeReader, ApacheArrowReadsWhatWeWrite) {
  if (kNode.empty() || !exists(kNode)) GTEST_SKIP() << "node not found at configure time";
  if (!exists(kReaderDir + "/node_modules/apache-arrow")) {
    GTEST_SKIP() << "apache-arrow not installed: run `npm ci --prefix tests/grafana/arrow-reader` "
                    "in the repository root";
  }
  const Frame sample = testing::sample_frame();
  const Frame empty = testing::empty_frame();
  const std::string sample_path = write_file("sample.arrow", *write_arrow_file(sample));
  // The second argument is expected back as refId "B"; the sample, written without one, is
  // expected to show "A".
  const std::string empty_path = write_file("empty.arrow", *write_arrow_file(empty, "B"));

  auto result = read_with_node({sample_path, empty_path});
  // Removed before the first ASSERT, which would leave the test early and the files behind.
  std::remove(sample_path.c_str());
  std::remove(empty_path.c_str());
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->is_array());
  // Results follow the order of the file arguments. The size must hold before the indexing below.
  ASSERT_EQ(result->as_array().size(), 2u);

  // The sample frame: read through the footer, all types, nulls and metadata as written.
  const json::Value& s = result->as_array()[0];
  EXPECT_EQ(str(at(s, "isFile")), "true");
  EXPECT_EQ(str(at(s, "numRecordBatches")), "1");
  EXPECT_EQ(str(at(s, "numRows")), "13");
  EXPECT_EQ(str(at(at(s, "metadata"), "name")), "Sample \"frame\"");
  EXPECT_EQ(str(at(at(s, "metadata"), "refId")), "A");
  EXPECT_EQ(str(at(at(s, "metadata"), "meta")), frame_meta_json(*sample.meta));

  const auto& fields = at(s, "fields").as_array();
  // Guards expect[i] below, which has exactly six entries.
  ASSERT_EQ(fields.size(), 6u);
  struct Expect {
    const char* name;
    const char* type;
    bool nullable;
    const char* tstype;
    int null_count;
  } expect[] = {
      {"timestamp", "Timestamp<NANOSECOND>", true, "time", 2},
      {"body", "Utf8", true, "string", 2},
      {"statusCode", "Int32", false, "number", 0},
      {"count", "Uint64", false, "number", 0},
      {"value", "Float64", false, "number", 0},
      {"", "Utf8", false, "string", 0},
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::Value& f = fields[i];
    SCOPED_TRACE(expect[i].name);
    EXPECT_EQ(str(at(f, "name")), expect[i].name);
    EXPECT_EQ(str(at(f, "type")), expect[i].type);
    // Compared as a JSON value, not through str, so the string "true" would not pass for the
    // boolean.
    EXPECT_EQ(at(f, "nullable"), json::Value(expect[i].nullable));
    EXPECT_EQ(str(at(f, "nullCount")), std::to_string(expect[i].null_count));
    EXPECT_EQ(str(at(at(f, "metadata"), "tstype")), expect[i].tstype);
  }
  // The labels are JSON text inside a metadata string: the quote in the key b"q and the newline
  // are escaped, while é stays as its two UTF-8 bytes.
  EXPECT_EQ(str(at(at(fields[4], "metadata"), "labels")),
            "{\"b\\\"q\":\"\xc3\xa9\\n\",\"service\":\"api\"}");
  EXPECT_EQ(str(at(at(fields[4], "metadata"), "config")), R"({"displayName":"Value","unit":"ms"})");

  // Values, row by row (64-bit integers and times as decimal strings, nulls as null).
  const auto& times = at(fields[0], "values").as_array();
  const auto& texts = at(fields[1], "values").as_array();
  const auto& ints = at(fields[2], "values").as_array();
  const auto& uints = at(fields[3], "values").as_array();
  const auto& floats = at(fields[4], "values").as_array();
  const auto& plain = at(fields[5], "values").as_array();
  ASSERT_EQ(times.size(), 13u);
  for (std::size_t r = 0; r < 13; ++r) {
    SCOPED_TRACE(r);
    const Field& t = sample.fields[0];
    // Nanosecond times do not fit a JavaScript number, which is exact only up to 2^53, about 104
    // days after the epoch in nanoseconds. Decimal strings keep every digit.
    EXPECT_EQ(times[r], t.is_null(r) ? json::Value() : json::Value(std::to_string(t.time_values()[r])));
    const Field& x = sample.fields[1];
    EXPECT_EQ(texts[r], x.is_null(r) ? json::Value() : json::Value(x.text_at(r)));
    // A double holds every int32 exactly, so plain equality is enough.
    EXPECT_EQ(ints[r].to_double(), sample.fields[2].int32_values()[r]);
    EXPECT_EQ(str(uints[r]), std::to_string(sample.fields[3].uint64_values()[r]));
    // Exact equality, so the value must survive printing and parsing unchanged. A NaN in the
    // sample would fail here, as it never equals itself.
    EXPECT_EQ(floats[r].to_double(), sample.fields[4].float64_values()[r]);
    EXPECT_EQ(plain[r], json::Value(sample.fields[5].text_at(r)));
  }

  // The zero-row frame: schema and labels, no batch.
  const json::Value& e = result->as_array()[1];
  EXPECT_EQ(str(at(e, "isFile")), "true");
  EXPECT_EQ(str(at(e, "numRecordBatches")), "0");
  EXPECT_EQ(str(at(e, "numRows")), "0");
  EXPECT_EQ(str(at(at(e, "metadata"), "refId")), "B");
  // Passes when meta is left out as well as when it is null.
  EXPECT_EQ(at(at(e, "metadata"), "meta"), json::Value());
  const auto& ef = at(e, "fields").as_array();
  ASSERT_EQ(ef.size(), 2u);
  EXPECT_EQ(str(at(ef[0], "type")), "Timestamp<NANOSECOND>");
  // The sample's timestamp column is nullable and this one is not, so the flag does not simply
  // follow from the type.
  EXPECT_EQ(at(ef[0], "nullable"), json::Value(false));
  EXPECT_EQ(str(at(ef[1], "type")), "Uint64");
  EXPECT_EQ(str(at(at(ef[1], "metadata"), "labels")), R"({"level":"info"})");
}

}  // namespace
}  // namespace lumo::grafana
