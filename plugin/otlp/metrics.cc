/*
 * Adds up counters and histograms in memory and posts them to the collector from a worker thread.
 * Recording calls find their point by instrument name and attribute set and update it under
 * data_mu. The worker wakes at each interval, or early for a flush or a stop, takes a snapshot of
 * the points, encodes it outside that lock and posts it. Flush and shutdown callers talk to the
 * worker through counters and flags under a second mutex, mu, and wait on a condition variable for
 * its reply.
 */
#include "plugin/otlp/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "otlp/v1/otlp.pb.h"
#include "plugin/otlp/wire.h"

namespace lumo::otlp {
namespace {

enum class Kind { int_counter, double_counter, histogram };

// One series of an instrument; which sums are in use depends on the instrument's kind. The
// infinities make the first recorded value both minimum and maximum without a special case.
struct Point {
  Attributes attributes;
  std::uint64_t int_sum = 0;
  double double_sum = 0;
  // histogram
  std::uint64_t count = 0;
  double sum = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::vector<std::uint64_t> buckets;
};

struct Instrument {
  Kind kind;
  std::map<std::string, Point> points;  // keyed by the attribute set's canonical bytes
};

/// Two attribute sets are the same series when their encoded keys and values are equal; the
/// encoding is unambiguous (lengths and type tags prefix every part).
std::string series_key(const Attributes& attrs) {
  // Sorting a copy makes the caller's order irrelevant. A single attribute phase="q" gives
  // "5:phases1:q": length and key, the type tag, then length and value.
  Attributes sorted = attrs;
  std::sort(sorted.begin(), sorted.end(), [](const Attribute& a, const Attribute& b) { return a.key < b.key; });
  std::string key;
  auto put = [&key](std::string_view s) {
    key += std::to_string(s.size());
    key += ':';
    key += s;
  };
  for (const Attribute& a : sorted) {
    put(a.key);
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      key += 's';
      put(*s);
    } else if (const auto* b = std::get_if<bool>(&a.value)) {
      key += *b ? "bT" : "bF";
    } else if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
      key += 'i';
      put(std::to_string(*i));
    } else if (const auto* d = std::get_if<double>(&a.value)) {
      char raw[sizeof(double)];
      // The raw bytes keep the full precision, so doubles are the same series only when their bits
      // match; 0.0 and -0.0 are two series. The type tag also keeps the integer 1 apart from the
      // double 1.0.
      std::memcpy(raw, d, sizeof raw);
      key += 'd';
      put(std::string_view(raw, sizeof raw));
    }
  }
  return key;
}

}  // namespace

// Held jointly by the provider and the worker thread. The configuration is filled in before the
// worker starts and not changed afterwards, so it is read without a lock. The code here does not
// hold mu and data_mu at the same time; keep it so, or fix an order for them.
struct MeterProvider::State {
  Resource resource;
  std::unique_ptr<HttpClient> client;
  ReaderConfig reader;
  Temporality temporality = Temporality::cumulative;
  std::uint64_t start_unix_nano = unix_nanos_now();

  std::mutex data_mu;  // instruments and their points; held only while recording or copying
  std::map<std::string, Instrument, std::less<>> instruments;
  // Must stay declared after start_unix_nano, whose value it copies: members are initialized in
  // declaration order.
  std::uint64_t last_collect_unix_nano = start_unix_nano;

  std::mutex mu;  // worker coordination
  std::condition_variable wake;
  std::condition_variable done;
  bool stopping = false;
  bool stopped = false;
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_done = 0;
  Clock::time_point stop_deadline = Clock::time_point::max();
  ExportStats stats;

  Point* point_for(std::string_view name, Kind kind, const Attributes& attrs);
  std::string collect();
  void export_once(Clock::time_point deadline);
  void run();
};

// Finds or creates the series; the caller must hold data_mu. The pointer is good only while that
// lock is held, because a delta collection swaps the whole map away. A null result means the name
// belongs to another kind, and the recording calls then discard the value.
Point* MeterProvider::State::point_for(std::string_view name, Kind kind, const Attributes& attrs) {
  auto it = instruments.find(name);
  if (it == instruments.end()) {
    it = instruments.emplace(std::string(name), Instrument{kind, {}}).first;
  } else if (it->second.kind != kind) {
    return nullptr;  // a name keeps the kind it was first used with
  }
  auto [pit, inserted] = it->second.points.try_emplace(series_key(attrs));
  if (inserted) {
    pit->second.attributes = attrs;
    // One bucket more than there are bounds: 15 bounds make 16 buckets, the last for values above
    // 10000.
    if (kind == Kind::histogram) pit->second.buckets.assign(std::size(kDefaultBounds) + 1, 0);
  }
  return &pit->second;
}

// Only the snapshot is taken under data_mu; building and serializing the message happens after the
// lock is released, so recording does not wait for it.
std::string MeterProvider::State::collect() {
  std::map<std::string, Instrument, std::less<>> snapshot;
  std::uint64_t start = 0;
  const std::uint64_t now = unix_nanos_now();
  {
    std::lock_guard lock(data_mu);
    if (temporality == Temporality::delta) {
      // The swap takes the points without copying them, and whoever collects owns these deltas
      // from here on.
      snapshot.swap(instruments);
      // Keep the instruments (and their kinds) but start their sums afresh.
      for (const auto& [name, inst] : snapshot) instruments.emplace(name, Instrument{inst.kind, {}});
      start = last_collect_unix_nano;
    } else {
      snapshot = instruments;
      start = start_unix_nano;
    }
    // Each delta interval starts where the one before ended, so this moves together with the
    // snapshot, under the same lock.
    last_collect_unix_nano = now;
  }
  const auto agg = temporality == Temporality::delta
                       ? v1::AGGREGATION_TEMPORALITY_DELTA
                       : v1::AGGREGATION_TEMPORALITY_CUMULATIVE;
  v1::ExportMetricsServiceRequest request;
  auto* rm = request.add_resource_metrics();
  fill_resource(resource, rm->mutable_resource());
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name(std::string(kScopeName));
  std::size_t points = 0;
  for (const auto& [name, inst] : snapshot) {
    // After a delta collection an instrument stays registered without points until it is used
    // again; it adds nothing to the message.
    if (inst.points.empty()) continue;
    auto* metric = sm->add_metrics();
    metric->set_name(name);
    if (inst.kind == Kind::histogram) {
      auto* h = metric->mutable_histogram();
      h->set_aggregation_temporality(agg);
      for (const auto& [key, p] : inst.points) {
        auto* dp = h->add_data_points();
        fill_attributes(p.attributes, dp->mutable_attributes());
        dp->set_start_time_unix_nano(start);
        dp->set_time_unix_nano(now);
        dp->set_count(p.count);
        dp->set_sum(p.sum);
        // A point without values still holds the starting infinities, which must not be sent as
        // real extremes.
        if (p.count > 0) {
          dp->set_min(p.min);
          dp->set_max(p.max);
        }
        for (auto c : p.buckets) dp->add_bucket_counts(c);
        for (double b : kDefaultBounds) dp->add_explicit_bounds(b);
        ++points;
      }
    } else {
      auto* s = metric->mutable_sum();
      s->set_aggregation_temporality(agg);
      s->set_is_monotonic(true);
      for (const auto& [key, p] : inst.points) {
        auto* dp = s->add_data_points();
        fill_attributes(p.attributes, dp->mutable_attributes());
        dp->set_start_time_unix_nano(start);
        dp->set_time_unix_nano(now);
        if (inst.kind == Kind::int_counter) {
          // The field is signed, so a larger sum is held at the int64 maximum instead of turning
          // negative.
          dp->set_as_int(static_cast<std::int64_t>(
              std::min<std::uint64_t>(p.int_sum, std::numeric_limits<std::int64_t>::max())));
        } else {
          dp->set_as_double(p.double_sum);
        }
        ++points;
      }
    }
  }
  if (points == 0) return {};
  return request.SerializeAsString();
}

// Runs on the worker with mu released, so a slow post blocks neither flush requests nor a stop.
// The statistics count posts here, not points.
void MeterProvider::State::export_once(Clock::time_point deadline) {
  std::string body = collect();
  if (body.empty()) return;
  const bool ok = client->post(body, deadline);
  ++(ok ? stats.exported : stats.failed);
}

void MeterProvider::State::run() {
  std::unique_lock lock(mu);
  auto next = Clock::now() + reader.interval;
  for (;;) {
    wake.wait_until(lock, next, [&] { return stopping || flush_requested != flush_done; });
    // Read before collecting, so a flush requested during the post is not answered by this pass:
    // if 3 was read and 4 arrives meanwhile, flush_done becomes 3 and the wait above returns at
    // once for another pass.
    const std::uint64_t flush_target = flush_requested;
    auto deadline = Clock::now() + reader.timeout;
    if (stopping) deadline = std::min(deadline, stop_deadline);
    lock.unlock();
    export_once(deadline);
    lock.lock();
    flush_done = std::max(flush_done, flush_target);
    done.notify_all();
    if (stopping) break;
    // A flush ahead of time leaves the periodic schedule alone; only a pass that ends at or after
    // the due time sets the next one.
    if (Clock::now() >= next) next = Clock::now() + reader.interval;
  }
  stopped = true;
  done.notify_all();
}

lumo::expected<std::shared_ptr<MeterProvider>, std::string> MeterProvider::create(
    Resource resource, const EnvLookup& env) {
  auto cfg = exporter_config(Signal::metrics, env);
  if (!cfg) return lumo::unexpected(cfg.error());
  auto client = HttpClient::create(*cfg);
  if (!client) return lumo::unexpected(client.error());
  return std::make_shared<MeterProvider>(std::move(resource), std::move(*client), reader_config(env),
                                         temporality_preference(env));
}

MeterProvider::MeterProvider(Resource resource, std::unique_ptr<HttpClient> client,
                             ReaderConfig reader, Temporality temporality)
    : state_(std::make_shared<State>()) {
  state_->resource = std::move(resource);
  state_->client = std::move(client);
  state_->reader = reader;
  state_->temporality = temporality;
  // Started last, once the state is filled in. The lambda holds its own shared_ptr, so the state
  // outlives the provider if the worker is detached.
  worker_ = std::thread([state = state_] { state->run(); });
}

MeterProvider::~MeterProvider() { shutdown(Clock::now() + std::chrono::seconds(5)); }

void MeterProvider::add_counter(std::string_view name, std::uint64_t value, const Attributes& attrs) {
  std::lock_guard lock(state_->data_mu);
  // The two overloads are different kinds: a name first used with a double ignores integer values
  // from then on, and the other way round.
  if (Point* p = state_->point_for(name, Kind::int_counter, attrs)) p->int_sum += value;
}

void MeterProvider::add_counter(std::string_view name, double value, const Attributes& attrs) {
  if (!std::isfinite(value) || value < 0) return;  // a monotonic sum only grows
  std::lock_guard lock(state_->data_mu);
  if (Point* p = state_->point_for(name, Kind::double_counter, attrs)) p->double_sum += value;
}

void MeterProvider::record_histogram(std::string_view name, double value, const Attributes& attrs) {
  if (std::isnan(value)) return;
  std::lock_guard lock(state_->data_mu);
  Point* p = state_->point_for(name, Kind::histogram, attrs);
  if (p == nullptr) return;
  // Buckets are upper-inclusive: bucket i holds (bounds[i-1], bounds[i]].
  const auto bound = std::lower_bound(std::begin(kDefaultBounds), std::end(kDefaultBounds), value);
  // lower_bound finds the first bound not below the value: 12.5 lands in bucket 3 (above 10, up to
  // 25), exactly 10 in bucket 2, and 20000 in bucket 15.
  ++p->buckets[static_cast<std::size_t>(bound - std::begin(kDefaultBounds))];
  ++p->count;
  p->sum += value;
  p->min = std::min(p->min, value);
  p->max = std::max(p->max, value);
}

std::string MeterProvider::collect() { return state_->collect(); }

// True means that a pass begun after the request has ended, or that the worker stopped meanwhile;
// it does not say the post succeeded. After the stop there is no worker to answer, hence the early
// false.
bool MeterProvider::force_flush(Clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  if (state_->stopped) return false;
  const std::uint64_t target = ++state_->flush_requested;
  state_->wake.notify_one();
  return state_->done.wait_until(lock, deadline, [&] {
    return state_->flush_done >= target || state_->stopped;
  });
}

void MeterProvider::shutdown(Clock::time_point deadline) {
  if (!worker_.joinable()) return;  // already shut down
  {
    std::unique_lock lock(state_->mu);
    if (!state_->stopping) {
      state_->stopping = true;
      state_->stop_deadline = deadline;
      // A post already under way took its deadline before the stop, so the client is given the new
      // limit as well.
      state_->client->abort_at(deadline);
      state_->wake.notify_one();
    }
    state_->done.wait_until(lock, deadline, [&] { return state_->stopped; });
    if (!state_->stopped) {
      // See BatchSpanProcessor::shutdown: a stuck post must not hold the process.
      worker_.detach();
      return;
    }
  }
  // The worker sets stopped just before it returns, so this join is short. It needs mu released,
  // which the block above sees to.
  worker_.join();
}

const ExportStats& MeterProvider::stats() const { return state_->stats; }

}  // namespace lumo::otlp
