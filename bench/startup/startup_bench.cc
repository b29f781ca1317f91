// Start-up time and idle memory of a plugin executable as Grafana starts it, against a peer.
//
//   lumo-startup-bench <ours> [<peer>] [runs]
//
// Each run execs the executable with the environment Grafana gives a data source (magic cookie,
// protocol versions, port range), times exec to the first line on its standard output (the
// handshake Grafana waits for) and stops it with SIGTERM. Ours and the peer alternate, so that
// both see the same load on the machine. For memory, separate runs read VmRSS from
// /proc/<pid>/status one second after the handshake, once the process has settled to idle.
// Both executables are first dropped from the page cache and read back from disk, so that their
// file pages are counted as a host that installed them has them, not as the build left them.
//
// Prints (medians):
//   startup_to_handshake_ms: <ours>
//   startup_vs_go_sdk: <ours / peer>        (with a peer)
//   idle_rss_vs_go_sdk: <ours / peer>       (with a peer)
// and each side's own figures on standard error.
//
// Measured 2026-12, 15-core machine under other load, three runs each: the static release
// executable reaches its handshake in 6.7-7.9 ms, 0.33-0.37 of the minimal Go SDK plugin's time,
// and holds 8.9 MB resident, 0.37-0.38 of the Go one's (14.2 MB, 0.58, when run from the page
// cache objcopy leaves: large folios, mapped whole); the dynamic build needs 1.9-2.5 times
// the Go time, most of it before main (85 shared libraries). A change must not lose the first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Started {
  pid_t pid = -1;
  int out = -1;
  double ms = 0;
};

// The parent's environment without anything a host sets for its plugin, then what Grafana sets.
std::vector<std::string> grafana_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.starts_with("grafana_plugin_type=") || entry.starts_with("PLUGIN_")) continue;
    env.push_back(entry);
  }
  env.emplace_back("grafana_plugin_type=datasource");
  env.emplace_back("PLUGIN_PROTOCOL_VERSIONS=2");
  env.emplace_back("PLUGIN_MIN_PORT=10000");
  env.emplace_back("PLUGIN_MAX_PORT=25000");
  return env;
}

void stop(Started& s) {
  if (s.pid <= 0) return;
  kill(s.pid, SIGTERM);
  // Grafana allows two seconds before it kills a plugin.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (waitpid(s.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close(s.out);
  s.pid = -1;
}

// Execs the plugin and waits for its handshake line (at most 10 s).
std::optional<Started> start(const std::string& exe, const std::vector<std::string>& env) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Started s;
  auto t0 = Clock::now();
  int rc = posix_spawn(&s.pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  s.out = pipe_fds[0];
  auto deadline = t0 + std::chrono::seconds(10);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = read(s.out, &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      return s;
    }
  }
  stop(s);
  return std::nullopt;
}

// Pages of the file held in the page cache, by mincore on a mapping of it; -1 if unknown.
long cached_pages(int fd, size_t size) {
  if (size == 0) return 0;
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in_core((size + page - 1) / page);
  long n = -1;
  if (mincore(map, size, in_core.data()) == 0) {
    n = std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; });
  }
  munmap(map, size);
  return n;
}

// Drops the executable's clean pages from the page cache, so that it is next read from disk as
// on a host that installed or rebooted. The file a build has just written can sit in the page
// cache in large folios (ext4 and others on recent kernels), and a fault in a large folio maps
// all of it: the resident size then depends on how the linker or objcopy wrote the file (6 MB
// more for ours), not on what the program touches. A file unzipped by an installation, or read
// back from disk, is held the way readahead leaves it.
void read_from_disk_next(const std::string& exe) {
  int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::fprintf(stderr, "startup: cannot open %s to drop its cached pages\n", exe.c_str());
    if (fd >= 0) close(fd);
    return;
  }
  // Dirty pages cannot be dropped; write them out first.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  long left = cached_pages(fd, static_cast<size_t>(st.st_size));
  if (left != 0) {
    std::fprintf(stderr, "startup: %s: %ld pages stay cached (tmpfs?); its resident size may "
                 "be that of a build's page cache\n", exe.c_str(), left);
  }
  close(fd);
}

// Resident set in kB, from the kernel's own count.
long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Side {
  std::string exe;
  std::vector<double> ms;
  std::vector<double> rss;
};

bool startup_run(Side& side, const std::vector<std::string>& env) {
  auto s = start(side.exe, env);
  if (!s) {
    std::fprintf(stderr, "startup: %s wrote no handshake line\n", side.exe.c_str());
    return false;
  }
  side.ms.push_back(s->ms);
  stop(*s);
  return true;
}

bool memory_run(Side& side, const std::vector<std::string>& env) {
  auto s = start(side.exe, env);
  if (!s) return false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long kb = rss_kb(s->pid);
  stop(*s);
  if (kb <= 0) return false;
  side.rss.push_back(static_cast<double>(kb));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ours> [<peer>] [runs]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<Side> sides{{argv[1], {}, {}}};
  int runs = 20;
  if (argc > 2) {
    // A number alone is the run count; anything else names the peer.
    char* end = nullptr;
    long n = std::strtol(argv[2], &end, 10);
    if (*end == '\0' && n > 0) {
      runs = static_cast<int>(n);
    } else {
      sides.push_back({argv[2], {}, {}});
      if (argc > 3) runs = std::max(1, std::atoi(argv[3]));
    }
  }
  const auto env = grafana_environment();
  // One start of each first, from disk, so that neither side pays for a cold page cache in the
  // figures and both are cached as a host caches them.
  for (auto& side : sides) {
    read_from_disk_next(side.exe);
    if (auto s = start(side.exe, env)) {
      stop(*s);
    } else {
      std::fprintf(stderr, "startup: %s does not start\n", side.exe.c_str());
      return 1;
    }
  }
  for (int i = 0; i < runs; ++i) {
    for (auto& side : sides) {
      if (!startup_run(side, env)) return 1;
    }
  }
  const int memory_runs = 5;
  if (sides.size() > 1) {
    for (int i = 0; i < memory_runs; ++i) {
      for (auto& side : sides) {
        if (!memory_run(side, env)) {
          std::fprintf(stderr, "startup: no resident size for %s\n", side.exe.c_str());
          return 1;
        }
      }
    }
  }
  for (const auto& side : sides) {
    std::fprintf(stderr, "startup: %s: handshake after %.2f ms (median of %d)", side.exe.c_str(),
                 median(side.ms), runs);
    if (!side.rss.empty()) {
      std::fprintf(stderr, ", %.0f kB resident 1 s later (median of %d)", median(side.rss),
                   memory_runs);
    }
    std::fprintf(stderr, "\n");
  }
  std::printf("startup_to_handshake_ms: %.2f\n", median(sides[0].ms));
  if (sides.size() > 1) {
    std::printf("startup_vs_go_sdk: %.3f\n", median(sides[0].ms) / median(sides[1].ms));
    std::printf("idle_rss_vs_go_sdk: %.3f\n", median(sides[0].rss) / median(sides[1].rss));
  }
  return 0;
}
