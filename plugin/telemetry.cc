/*
 * Turns profiling spans and events into standard-error lines, exported spans and metrics. An
 * accepted event passes in turn through the line writer, the span it belongs to and the meter; the
 * last two take part only when their provider exists. The subscriber and the Telemetry handle
 * share the same providers, so shutting down the handle flushes what the subscriber has queued. A
 * span handle is an owning raw pointer: open_span gives it out, close_span takes it back, and it
 * must not be used after that. Exceptions inside the subscriber's callbacks are swallowed.
 */
#include "plugin/telemetry.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/otlp/metrics.h"
#include "plugin/otlp/trace.h"

namespace lumo::plugin {
namespace {

using access::EventRecord;
using access::Field;
using access::FieldValue;
using access::kProfileTarget;
using access::Level;
using access::SpanOpen;
using access::SpanRef;

constexpr std::string_view kServiceName = "lumo-grafana";
// A field whose name starts with this or the next prefix is a measurement, not a label; the rest
// of the name is the instrument's name.
constexpr std::string_view kHistogramPrefix = "histogram.";
constexpr std::string_view kCounterPrefix = "monotonic_counter.";
// Cap on the events held by one open span. The 129th is left out of the span but still reaches
// standard error and the meter.
constexpr std::size_t kMaxSpanEvents = 128;

/// Every layer of this pipeline accepts exactly the profiling target and nothing else.
bool accepted(std::string_view target) { return target == kProfileTarget; }

// OTLP integers are signed, so a u64 above 9223372036854775807 becomes decimal text instead of
// wrapping to a negative number. Text is copied because the attribute outlives the event it came
// from.
otlp::AttributeValue to_attribute(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::u64:
      if (v.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v.u64);
      }
      return std::to_string(v.u64);
    case FieldValue::Kind::f64:
      return v.f64;
    case FieldValue::Kind::boolean:
      return v.boolean;
    case FieldValue::Kind::text:
      return std::string(v.text);
  }
  return std::string();
}

// ---- standard-error layer -------------------------------------------------------------------

class StderrLayer {
 public:
  StderrLayer(int fd, bool colour) : fd_(fd), colour_(colour) {}

  // The whole line is built before the lock is taken, so threads format in parallel and wait for
  // each other only while writing.
  void write_event(const EventRecord& ev) {
    std::string line;
    line.reserve(256);
    append_timestamp(line);
    line += ' ';
    append_level(line, ev.level);
    line += ' ';
    paint(line, "2", std::string(ev.target) + ":");
    if (!ev.message.empty()) {
      line += ' ';
      append_text(line, ev.message, false);
    }
    for (const Field& f : ev.fields) {
      line += ' ';
      if (colour_) {
        // Italic name, then a faint equals sign. Each is reset at once so that the value prints
        // plain.
        line += "\x1b[3m";
        line += f.name;
        line += "\x1b[0m\x1b[2m=\x1b[0m";
      } else {
        line += f.name;
        line += '=';
      }
      append_value(line, f.value);
    }
    line += '\n';
    std::lock_guard lock(mu_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // write may take only part of the line, so the loop goes on from the first unwritten byte.
      // The lock is held throughout, which keeps another thread's line from landing in the middle.
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed or full stream loses the line, never the request
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  // `code` is an ANSI style parameter: "2" wraps the text as ESC[2m, text, ESC[0m. With colour off
  // the text goes out bare.
  void paint(std::string& out, const char* code, std::string_view text) const {
    if (colour_) {
      out += "\x1b[";
      out += code;
      out += 'm';
      out += text;
      out += "\x1b[0m";
    } else {
      out += text;
    }
  }

  void append_timestamp(std::string& out) const {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::system_clock::to_time_t(now);
    // The part below one second: 1234567 microseconds since the epoch leave 234567, printed as
    // 00:00:01.234567Z. A clock before the epoch gives a negative remainder, which is printed as
    // zero.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    // gmtime_r fills a local struct. The static buffer of gmtime would be shared between threads,
    // and this runs outside the lock.
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(micros < 0 ? 0 : micros));
    paint(out, "2", buf);
  }

  // Names are padded to five characters so that the targets after them line up.
  void append_level(std::string& out, Level level) const {
    switch (level) {
      case Level::trace: paint(out, "35", "TRACE"); break;
      case Level::debug: paint(out, "34", "DEBUG"); break;
      case Level::info: paint(out, "32", " INFO"); break;
      case Level::warn: paint(out, "33", " WARN"); break;
      case Level::error: paint(out, "31", "ERROR"); break;
    }
  }

  /// Control characters are escaped so that one event is always exactly one line.
  static void append_text(std::string& out, std::string_view text, bool quoted) {
    if (quoted) out += '"';
    // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass unchanged; as signed values
    // they would be below 0x20 and get escaped.
    for (unsigned char c : text) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"':
          // Inside a quoted value a bare quote would look like the end of the value; in a message
          // it has no such meaning.
          if (quoted) {
            out += "\\\"";
          } else {
            out += '"';
          }
          break;
        case '\\': out += quoted ? "\\\\" : "\\"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            // An ESC byte becomes the four characters \x1b, which fit the buffer with their
            // terminator.
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    if (quoted) out += '"';
  }

  static void append_value(std::string& out, const FieldValue& v) {
    // A u64 needs at most 20 digits and the shortest form of a double at most 24 characters, so
    // the conversions below cannot run out of room.
    char buf[64];
    switch (v.kind) {
      case FieldValue::Kind::u64: {
        auto r = std::to_chars(buf, buf + sizeof buf, v.u64);
        out.append(buf, r.ptr);
        break;
      }
      case FieldValue::Kind::f64: {
        auto r = std::to_chars(buf, buf + sizeof buf, v.f64);
        out.append(buf, r.ptr);
        break;
      }
      case FieldValue::Kind::boolean:
        out += v.boolean ? "true" : "false";
        break;
      case FieldValue::Kind::text:
        append_text(out, v.text, true);
        break;
    }
  }

  // Borrowed: this class writes to the descriptor but does not close it.
  int fd_;
  bool colour_;
  std::mutex mu_;
};

// ---- the subscriber: standard error, then the span bridge, then the metrics bridge ----------

struct SpanNode {
  // Gathers attributes and events while the span is open; close_span moves it to the tracer.
  otlp::SpanData data;
  std::mutex mu;  // a phase may record from another thread than the one that opened it
};

// A null handle means that the span is not traced. open_span returns it for another target,
// without a tracer or after an exception, and the other methods accept it.
class ProfilingSubscriber final : public access::Subscriber {
 public:
  ProfilingSubscriber(int fd, bool colour, std::shared_ptr<otlp::TracerProvider> tracer,
                      std::shared_ptr<otlp::MeterProvider> meter)
      : stderr_(fd, colour), tracer_(std::move(tracer)), meter_(std::move(meter)) {}

  SpanRef open_span(const SpanOpen& open) override {
    if (!accepted(open.target) || !tracer_) return nullptr;
    try {
      // Owned here until release, so an exception while starting the span or copying its fields
      // frees the node.
      auto node = std::make_unique<SpanNode>();
      const auto* parent = static_cast<const SpanNode*>(open.parent);
      node->data = tracer_->start_span(open.name, parent != nullptr ? &parent->data : nullptr);
      for (const Field& f : open.fields) {
        otlp::set_attribute(node->data.attributes, f.name, to_attribute(f.value));
      }
      return node.release();
    } catch (...) {
      return nullptr;  // profiling never fails the work it measures
    }
  }

  void record(SpanRef span, const Field& field) override {
    if (span == nullptr) return;
    auto* node = static_cast<SpanNode*>(span);
    try {
      std::lock_guard lock(node->mu);
      otlp::set_attribute(node->data.attributes, field.name, to_attribute(field.value));
    } catch (...) {
    }
  }

  void event(const EventRecord& ev) override {
    if (!accepted(ev.target)) return;
    try {
      // A line lost in writing does not stop the steps below, but an exception in one step skips
      // those after it.
      stderr_.write_event(ev);
      if (tracer_ && ev.parent != nullptr && !ev.message.empty()) add_span_event(ev);
      if (meter_) record_metrics(ev);
    } catch (...) {
    }
  }

  void close_span(SpanRef span) override {
    if (span == nullptr) return;
    // Takes ownership back, so the node is freed even if end_span throws. No lock is held: other
    // threads must be done with the span by now.
    std::unique_ptr<SpanNode> node(static_cast<SpanNode*>(span));
    try {
      // A non-null handle exists only if open_span had a tracer, and tracer_ is not reassigned, so
      // it needs no check.
      tracer_->end_span(std::move(node->data));
    } catch (...) {
    }
  }

 private:
  // Events that carry only instrument fields feed the meter; a span event needs a message.
  void add_span_event(const EventRecord& ev) {
    auto* node = static_cast<SpanNode*>(ev.parent);
    otlp::SpanEvent out;
    out.time_unix_nano = otlp::unix_nanos_now();
    out.name = std::string(ev.message);
    for (const Field& f : ev.fields) out.attributes.push_back({std::string(f.name), to_attribute(f.value)});
    // Taken only once the event is complete, so copying its fields does not hold up a thread
    // recording on the same span.
    std::lock_guard lock(node->mu);
    if (node->data.events.size() < kMaxSpanEvents) node->data.events.push_back(std::move(out));
  }

  // Works in two passes because a label may follow a measurement. The fields histogram.ms=12,
  // phase=scan, monotonic_counter.rows=3 record 12 in ms and add 3 to rows, both labelled
  // phase=scan.
  void record_metrics(const EventRecord& ev) {
    otlp::Attributes attrs;
    bool any = false;
    for (const Field& f : ev.fields) {
      if (f.name.starts_with(kHistogramPrefix) || f.name.starts_with(kCounterPrefix)) {
        any = true;
      } else {
        attrs.push_back({std::string(f.name), to_attribute(f.value)});
      }
    }
    if (!any) return;
    for (const Field& f : ev.fields) {
      if (f.name.starts_with(kHistogramPrefix)) {
        const auto name = f.name.substr(kHistogramPrefix.size());
        // Integers are widened to double for histograms. A boolean or text value under either
        // prefix is dropped: it is neither measured nor used as a label.
        if (f.value.kind == FieldValue::Kind::f64) {
          meter_->record_histogram(name, f.value.f64, attrs);
        } else if (f.value.kind == FieldValue::Kind::u64) {
          meter_->record_histogram(name, static_cast<double>(f.value.u64), attrs);
        }
      } else if (f.name.starts_with(kCounterPrefix)) {
        const auto name = f.name.substr(kCounterPrefix.size());
        if (f.value.kind == FieldValue::Kind::u64) {
          meter_->add_counter(name, f.value.u64, attrs);
        } else if (f.value.kind == FieldValue::Kind::f64) {
          meter_->add_counter(name, f.value.f64, attrs);
        }
      }
    }
  }

  StderrLayer stderr_;
  std::shared_ptr<otlp::TracerProvider> tracer_;
  std::shared_ptr<otlp::MeterProvider> meter_;
};

}  // namespace

Telemetry::Telemetry(std::shared_ptr<otlp::TracerProvider> tracer,
                     std::shared_ptr<otlp::MeterProvider> meter)
    : tracer_(std::move(tracer)), meter_(std::move(meter)) {}

// Covers owners that did not call shutdown themselves. It can block for up to the default timeout.
Telemetry::~Telemetry() { shutdown(); }

void Telemetry::shutdown(std::chrono::milliseconds timeout) {
  // The exchange lets one caller through even when two arrive together. The other returns at once,
  // without waiting for the flush to finish.
  if (shut_down_.exchange(true)) return;
  // One absolute deadline serves both pipelines, so their waits do not add up to twice the
  // timeout.
  const auto deadline = otlp::Clock::now() + timeout;
  // Both pipelines flush at once so that a slow trace collector does not eat the metrics' time.
  std::thread metrics;
  if (meter_) {
    try {
      metrics = std::thread([meter = meter_, deadline] { meter->shutdown(deadline); });
    } catch (...) {
      // No thread could be started, so the metrics flush here first and the spans get what is left
      // before the same deadline.
      meter_->shutdown(deadline);
    }
  }
  if (tracer_) tracer_->shutdown(deadline);
  // Needed before returning: destroying a joinable std::thread ends the process.
  if (metrics.joinable()) metrics.join();
}

TelemetryPipeline build_telemetry(const otlp::EnvLookup& env, int stderr_fd) {
  otlp::Resource resource{otlp::resource_attributes(env, kServiceName)};

  // Presence alone switches export on, even with an empty value; the exporters then apply
  // the usual rules (where an empty value means "use the default").
  const bool any_endpoint = env("OTEL_EXPORTER_OTLP_ENDPOINT").has_value() ||
                            env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT").has_value() ||
                            env("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT").has_value();
  std::shared_ptr<otlp::TracerProvider> tracer;
  std::shared_ptr<otlp::MeterProvider> meter;
  if (any_endpoint && !otlp::sdk_disabled(env)) {
    // The two signals are built independently. A failed one leaves its pointer null, and the other
    // is still exported.
    if (auto t = otlp::TracerProvider::create(resource, env)) tracer = std::move(*t);
    if (auto m = otlp::MeterProvider::create(resource, env)) meter = std::move(*m);
  }

  const auto no_color = env("NO_COLOR");
  // NO_COLOR set to an empty value leaves colour on, just as when it is absent.
  const bool colour = !(no_color && !no_color->empty());
  TelemetryPipeline pipeline;
  // The subscriber takes copies here, before the next line moves the pointers away. In the other
  // order it would get null providers and export nothing.
  pipeline.subscriber = std::make_shared<ProfilingSubscriber>(stderr_fd, colour, tracer, meter);
  pipeline.telemetry = std::make_shared<Telemetry>(std::move(tracer), std::move(meter));
  return pipeline;
}

std::shared_ptr<Telemetry> init_telemetry() {
  const char* value = std::getenv("LUMO_PROFILE");
  if (value == nullptr || std::strcmp(value, "1") != 0) return nullptr;

  TelemetryPipeline pipeline = build_telemetry(otlp::process_env(), STDERR_FILENO);
  // If something else already owns the process-wide sink it stays; our lines are then lost
  // but the plugin runs on.
  access::install_subscriber(pipeline.subscriber);

  const std::array<Field, 2> fields{{
      {"trace_export", FieldValue::of_bool(pipeline.telemetry->trace_export())},
      {"metric_export", FieldValue::of_bool(pipeline.telemetry->metric_export())},
  }};
  // Sent after the install so that it travels through the new pipeline. It has no parent span and
  // no measurement field, so there it yields only the standard-error line.
  access::emit_event(EventRecord{kProfileTarget, Level::info, "Lumo profiling enabled", fields, nullptr});
  return pipeline.telemetry;
}

}  // namespace lumo::plugin
