// Memory the plugin keeps after serving large log pages at once: 16 concurrent calls, each a
// default-limit page (100 records) of about 14.5 MB, then a few seconds of quiet.
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/soak/phases.h"
#include "bench/soak/soak_calls.h"
#include "bench/support/measure.h"
#include "grafana/arrow/reader.h"

namespace lumo::bench::soak {
namespace {

constexpr int kPages = 16;
// 100 extra records whose body text and body both hold 72,000 bytes: about 145 KB a record
// with its attributes, so one page of the default limit of 100 is about 14.5 MB. Only these
// records carry the word "payload".
constexpr int kRecords = 100;
constexpr int kBodyBytes = 72'000;
constexpr const char* kPage = R"({"signal":"logs","search":"payload"})";
constexpr auto kQuiet = std::chrono::seconds(5);

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

Figure failed(const std::string& why) {
  std::fprintf(stderr, "rss_after_large_pages_mib: %s\n", why.c_str());
  return lumo::unexpected(why);
}

}  // namespace

Figure rss_after_large_pages_mib() {
  auto emu = start_store({"--seed-logs", std::to_string(kRecords), "--log-body-bytes",
                          std::to_string(kBodyBytes)},
                         std::chrono::seconds(120));
  if (!emu) return failed("emulator: " + emu.error());
  auto plugin = start_plugin();
  if (!plugin) return failed("plugin: " + plugin.error());
  const StoreSettings store = store_settings(**emu);
  const std::string uid = datasource_uid(0);
  pluginv2::Data::Stub stub((*plugin)->channel());

  // One small query opens the connection first, as any data source in use has one.
  auto warm = call_query_data(stub, data_request(store, uid, R"({"signal":"logs","limit":1})"));
  if (!warm) return failed("warm-up query: " + warm.error());
  if (auto a = data_answer(grpc::Status::OK, *warm); !a.failure.empty()) {
    return failed("warm-up query: " + a.failure);
  }
  const pid_t pid = (*plugin)->pid();
  const long idle = status_kib(pid, "VmRSS");

  std::vector<std::string> failures(kPages);
  std::vector<std::size_t> bytes(kPages, 0);
  std::size_t rows = 0;
  std::vector<std::thread> pages;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPages; ++i) {
    pages.emplace_back([&, i] {
      auto response = call_query_data(stub, data_request(store, uid, kPage));
      if (!response) {
        failures[static_cast<std::size_t>(i)] = response.error();
        return;
      }
      Answer a = data_answer(grpc::Status::OK, *response);
      failures[static_cast<std::size_t>(i)] = a.failure;
      bytes[static_cast<std::size_t>(i)] = response->ByteSizeLong();
      if (i == 0 && a.failure.empty()) {
        const auto& frames = response->responses().at("A").frames();
        if (!frames.empty()) {
          if (auto frame = lumo::grafana::read_arrow_file(frames[0])) rows = frame->rows;
        }
      }
    });
  }
  for (auto& p : pages) p.join();
  const double load_ms = ms_since(t0);
  const long right_after = status_kib(pid, "VmRSS");
  const long peak = status_kib(pid, "VmHWM");
  std::this_thread::sleep_for(kQuiet);
  const long settled = status_kib(pid, "VmRSS");

  int failed_pages = 0;
  for (const auto& f : failures) {
    if (f.empty()) continue;
    if (failed_pages++ == 0) {
      std::fprintf(stderr, "rss_after_large_pages_mib: a page failed: %s\n", f.c_str());
    }
  }
  std::fprintf(stderr,
               "rss_after_large_pages_mib: %d concurrent pages of %zu records (about 14.5 MB "
               "of records each from the store, %.1f MB of frames to Grafana), %d failed, "
               "%.0f ms\n"
               "  plugin VmRSS idle %.1f MiB, right after %.1f MiB, after %lld s %.1f MiB; "
               "VmHWM %.1f MiB\n",
               kPages, rows, static_cast<double>(bytes[0]) / 1e6, failed_pages, load_ms,
               mib(idle), mib(right_after), static_cast<long long>(kQuiet.count()), mib(settled),
               mib(peak));
  (*plugin)->stop();
  if (settled <= 0) return failed("cannot read the plugin's VmRSS");
  if (failed_pages > 0) {
    return failed(std::to_string(failed_pages) + " of " + std::to_string(kPages) +
                  " pages failed, so the load was not the one measured");
  }
  return mib(settled);
}

}  // namespace lumo::bench::soak
