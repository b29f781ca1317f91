// Records read in passing straight into frame columns (the plugin's path) against records
// kept in a page and framed afterwards: for the same records both must fail with the same
// message or give the same Arrow bytes. The first byte picks logs (even) or spans (odd); the
// rest is split into records at each 0x1e byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/retrieval.h"
#include "fuzz/signals/fuzz_input.h"
#include "grafana/arrow/writer.h"
#include "plugin/signal_frames.h"

namespace {

using lumo::access::RecordDecoder;
using lumo::access::RecordStream;
using lumo::access::SignalPage;
using lumo::access::StoredLog;
using lumo::access::StoredSpan;
using lumo::plugin::Frames;

using lumo::fuzzing::check;

// What a target shows: the frame's Arrow bytes, or a failure's message.
std::string outcome(const lumo::expected<Frames, std::string>& frames) {
  if (!frames) return "failed: " + frames.error();
  auto arrow = lumo::grafana::write_arrow_file(frames->front(), "A");
  check(static_cast<bool>(arrow));
  return "frame: " + *arrow;
}

// Records kept as a retrieval kept them before: each with storage of its own, a large one
// holding its received bytes.
template <class Record, class Decode>
lumo::expected<SignalPage<Record>, std::string> kept_page(const std::vector<std::string_view>& records,
                                                          Decode&& decode) {
  RecordDecoder decoder;
  SignalPage<Record> page;
  for (std::string_view r : records) {
    std::shared_ptr<const void> owner;
    std::string_view view = r;
    if (r.size() >= lumo::access::kInPlaceRecordBytes) {
      auto bytes = std::make_shared<const std::string>(r);
      view = *bytes;
      owner = std::move(bytes);
    }
    auto record = decode(decoder, view, std::move(owner));
    if (!record) return lumo::unexpected("record: " + record.error());
    page.records.push_back(std::move(*record));
  }
  return page;
}

// The records handed over one at a time, each read in passing from its own short-lived copy
// of the bytes, as a retrieval frees each record's bytes once it is read.
template <class Record, class Builder>
lumo::expected<void, std::string> stream(const std::vector<std::string_view>& records,
                                         Builder& builder) {
  RecordDecoder decoder;
  RecordStream<Record> into(builder);
  into.expect(records.size());
  for (std::string_view r : records) {
    const std::string bytes(r);
    if (auto taken = into.take(decoder, bytes); !taken) {
      return lumo::unexpected("record: " + taken.error());
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto records = lumo::fuzzing::split_records(rest);
  std::string before;
  std::string now;
  if (data[0] % 2 == 0) {
    auto page = kept_page<StoredLog>(records, [](RecordDecoder& d, std::string_view r,
                                                 std::shared_ptr<const void> owner) {
      return d.decode_log(r, std::move(owner));
    });
    before = page ? outcome(lumo::plugin::log_frames(std::move(*page))) : page.error();
    lumo::plugin::LogFrameBuilder builder;
    auto read = stream<StoredLog>(records, builder);
    now = read ? outcome(std::move(builder).finish("")) : read.error();
  } else {
    auto page = kept_page<StoredSpan>(records, [](RecordDecoder& d, std::string_view r,
                                                  std::shared_ptr<const void> owner) {
      return d.decode_span(r, std::move(owner));
    });
    before = page ? outcome(lumo::plugin::trace_frames(std::move(*page), true)) : page.error();
    lumo::plugin::TraceFrameBuilder builder;
    auto read = stream<StoredSpan>(records, builder);
    now = read ? outcome(std::move(builder).finish("", true)) : read.error();
  }
  check(before == now);
  return 0;
}
