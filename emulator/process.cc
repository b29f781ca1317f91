#include "emulator/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace lumo::emulator {

std::string EmulatorProcess::executable_path() {
  if (const char* p = std::getenv("LUMO_EMULATOR_PATH"); p && *p) return p;
  return LUMO_EMULATOR_EXECUTABLE;
}

std::string EmulatorProcess::test_cert_path() { return LUMO_EMULATOR_TEST_CERT; }
std::string EmulatorProcess::test_key_path() { return LUMO_EMULATOR_TEST_KEY; }

lumo::expected<std::unique_ptr<EmulatorProcess>, std::string> EmulatorProcess::start(
    const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::string exe = executable_path();
  std::vector<std::string> argv_store{exe};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  argv_store.push_back("--exit-with-parent");
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return lumo::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The child must see SIGTERM and SIGINT even if the caller blocks or ignores them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, stop_signals;
  sigemptyset(&none);
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &stop_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::unique_ptr<EmulatorProcess> proc(new EmulatorProcess());
  int rc = posix_spawn(&proc->pid_, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    proc->pid_ = -1;
    return lumo::unexpected("cannot start " + exe + ": " + std::strerror(rc));
  }

  // Read the announcement line; anything else means the emulator did not come up.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[256];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buf, static_cast<size_t>(got));
    if (line.find('\n') != std::string::npos) done = true;
  }
  close(fds[0]);
  if (!done) {
    int status = proc->stop();
    return lumo::unexpected("emulator did not announce its port (wait status " + std::to_string(status) + ")");
  }
  line.resize(line.find('\n'));
  constexpr std::string_view prefix = "listening ";
  size_t colon = line.rfind(':');
  if (!line.starts_with(prefix) || colon == std::string::npos) {
    proc->stop();
    return lumo::unexpected("unexpected first line from the emulator: " + line);
  }
  proc->address_ = line.substr(prefix.size());
  proc->port_ = std::atoi(line.c_str() + colon + 1);
  return proc;
}

int EmulatorProcess::stop() {
  if (pid_ <= 0) return -1;
  int status = 0;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return status;
}

EmulatorProcess::~EmulatorProcess() { stop(); }

}  // namespace lumo::emulator
