/*
 * Launches the emulator as a child process, learns its address from the first line it prints, and
 * ends it again. start() spawns the child with its stdout on a pipe and waits up to the timeout
 * for the announcement. The pid is stored before that wait, so a failure after the spawn can end
 * the child through stop(). The destructor calls stop() too, so the child lives no longer than the
 * object that start() returns.
 */
#include "emulator/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

extern char** environ;

namespace lumo::emulator {

std::string EmulatorProcess::executable_path() {
  // A variable that is set but empty counts as unset and falls back to the built-in path.
  if (const char* p = std::getenv("LUMO_EMULATOR_PATH"); p && *p) return p;
  return LUMO_EMULATOR_EXECUTABLE;
}

std::string EmulatorProcess::test_cert_path() { return LUMO_EMULATOR_TEST_CERT; }
std::string EmulatorProcess::test_key_path() { return LUMO_EMULATOR_TEST_KEY; }

namespace {

// Starts `argv` with its stdout on `stdout_fd`; the error is errno's number.
lumo::expected<pid_t, int> spawn_with_stdout(std::vector<std::string>& argv_store, int stdout_fd) {
  std::vector<char*> argv;
  // The pointers refer to the strings inside argv_store, which must stay unchanged until
  // posix_spawn returns.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the new descriptor, so the child keeps its stdout although
  // the pipe was opened with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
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
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv_store[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return lumo::unexpected(rc);
  return pid;
}

// Reads from `fd` until a whole line arrived; nothing when the deadline passes or the writer
// closes first.
std::optional<std::string> read_first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is worked out anew on each turn, so partial lines and interrupted calls
    // do not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[256];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(got));
    // Bytes that arrived after the newline are dropped: "listening host:4317\nready" gives
    // "listening host:4317".
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
  }
}

}  // namespace

lumo::expected<std::unique_ptr<EmulatorProcess>, std::string> EmulatorProcess::start(
    const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::string exe = executable_path();
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--exit-with-parent");

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return lumo::unexpected(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn_with_stdout(argv, fds[1]);
  // The parent must close its write end, or read would not report the end of the pipe when the
  // child exits early, and the failure would show only at the timeout.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return lumo::unexpected("cannot start " + exe + ": " + std::strerror(pid.error()));
  }
  std::unique_ptr<EmulatorProcess> proc(new EmulatorProcess());
  proc->pid_ = *pid;

  // Read the announcement line; anything else means the emulator did not come up.
  auto line = read_first_line(fds[0], timeout);
  close(fds[0]);
  if (!line) {
    int status = proc->stop();
    return lumo::unexpected("emulator did not announce its port (wait status " + std::to_string(status) + ")");
  }
  constexpr std::string_view prefix = "listening ";
  // The last colon is taken because the host part may hold colons itself: "listening [::1]:4317"
  // gives port 4317.
  std::size_t colon = line->rfind(':');
  if (!line->starts_with(prefix) || colon == std::string::npos) {
    proc->stop();
    return lumo::unexpected("unexpected first line from the emulator: " + *line);
  }
  proc->address_ = line->substr(prefix.size());
  proc->port_ = std::atoi(line->c_str() + colon + 1);
  return proc;
}

// Returns the raw wait status, or -1 when there is no child to stop.
int EmulatorProcess::stop() {
  // After a first stop() pid_ is -1, and kill() with -1 would signal every process the caller may
  // signal.
  if (pid_ <= 0) return -1;
  int status = 0;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // WNOHANG gives 0 while the child still runs, so the loop checks every 5 ms and turns to
    // SIGKILL after five seconds. An error such as ECHILD ends the loop with status 0.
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
