/*
 * Launches an executable as a child process with its stdout on a pipe and follows it to its end. A
 * start forks, reads one handshake line, splits it and builds a gRPC channel to the address it
 * names. Stopping, waiting, signalling and destruction then work on that pid and share one record
 * of whether it has been reaped. Running to exit is a separate path that builds no object and
 * shares only the spawning and the status decoding.
 */
#include "tools/plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "plugin/controller.grpc.pb.h"

extern char** environ;

namespace lumo::tools {
namespace {

std::vector<std::string> child_environment(const StartOptions& o) {
  if (!o.grafana_environment) return o.env;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The parent's own cookie is dropped, so that a child started with without_cookie really sees
    // none even when this process runs under Grafana.
    if (entry.starts_with("grafana_plugin_type=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("GF_VERSION=12.3.0");
  env.emplace_back("GF_PLUGIN_VERSION=0.1.0");
  for (const auto& e : o.env) env.push_back(e);
  // The host appends its cookie and protocol variables last.
  if (!o.without_cookie) env.emplace_back("grafana_plugin_type=datasource");
  env.emplace_back("PLUGIN_PROTOCOL_VERSIONS=2");
  env.emplace_back("PLUGIN_MIN_PORT=10000");
  env.emplace_back("PLUGIN_MAX_PORT=25000");
  return env;
}

// Everything that allocates happens before the fork: the child of a threaded process may only make
// async-signal-safe calls until execve. The pointer arrays point into env, exe_copy and args, so
// those must not change once the arrays are filled.
pid_t spawn(const std::string& exe, const StartOptions& o, int out_fd, int err_fd) {
  auto env = child_environment(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_copy = exe;
  std::vector<std::string> args = o.args;
  std::vector<char*> argv{exe_copy.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The plugin dies with the test or tool that started it, as it would with Grafana's kill.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, its death signal would never come; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    // The copies made by dup2 do not inherit O_CLOEXEC, so descriptors 1 and 2 survive execve
    // while the original pipe ends close.
    dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(exe_copy.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the atexit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  return pid;
}

// Exit code 3 gives 3, death by SIGKILL gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Reads one line from fd within the deadline.
lumo::expected<std::string, std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a full millisecond left rounds down to 0 and counts as timed out. A poll that
    // times out also comes back here through the loop.
    if (left.count() <= 0) return lumo::unexpected(std::string("no handshake line in time"));
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    // One byte at a time, so that nothing past the newline is consumed and later output stays in
    // the pipe for the drain thread.
    ssize_t n = read(fd, &c, 1);
    if (n == 0) return lumo::unexpected("plugin exited before its handshake; stdout so far: " + line);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lumo::unexpected(std::string("cannot read the plugin's stdout"));
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

lumo::expected<std::unique_ptr<PluginProcess>, std::string> PluginProcess::start(
    const std::string& executable, const StartOptions& options) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return lumo::unexpected(std::string("pipe failed"));
  int err_fd = -1;
  if (!options.stderr_path.empty()) {
    err_fd = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  // The object exists before the fork so that each early return after a successful spawn runs the
  // destructor, which kills and reaps the child.
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->pid_ = spawn(executable, options, out[1], err_fd);
  // The parent's copy of the write end must go, or read_line and the drain would never see end of
  // file when the child exits.
  close(out[1]);
  if (err_fd >= 0) close(err_fd);
  if (p->pid_ < 0) {
    close(out[0]);
    return lumo::unexpected(std::string("fork failed"));
  }
  auto line = read_line(out[0], options.handshake_timeout);
  // Anything after the handshake is read and dropped, as the host does.
  int drain = out[0];
  // The thread owns the read end from here on and closes it at end of file. It starts before the
  // handshake is checked, so the failure paths need no close of their own. Without a reader the
  // plugin would block on a full pipe.
  std::thread([drain] {
    char buf[4096];
    while (read(drain, buf, sizeof buf) > 0) {
    }
    close(drain);
  }).detach();
  if (!line) return lumo::unexpected(line.error());
  p->handshake_ = *line;
  // core|app|network|address|protocol
  std::vector<std::string> parts;
  std::string cur;
  for (char c : *line) {
    if (c == '|') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  if (parts.size() < 5 || parts[0] != "1" || parts[1] != "2" || parts[2] != "tcp" ||
      parts[4] != "grpc") {
    return lumo::unexpected("unexpected handshake line: " + *line);
  }
  p->address_ = parts[3];
  grpc::ChannelArguments args;
  // Lifts gRPC's default 4 MB limit on received messages, which a large query answer could exceed.
  args.SetMaxReceiveMessageSize(INT32_MAX);
  args.SetMaxSendMessageSize(INT32_MAX);
  p->channel_ = grpc::CreateCustomChannel(p->address_, grpc::InsecureChannelCredentials(), args);
  return p;
}

// Polls every 5 ms without blocking. A child can be reaped only once, so the result is kept and
// later calls return it without another waitpid. The child is checked before the deadline, so a
// limit of 0 still makes one check.
int PluginProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exited_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      exit_status_ = decode_status(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PluginProcess::signal(int sig) {
  // After reaping, the kernel may give the pid to an unrelated process, so no signal is sent then.
  if (!exited_) kill(pid_, sig);
}

int PluginProcess::stop(std::chrono::milliseconds grace) {
  if (exited_) return exit_status_;
  plugin::GRPCController::Stub controller(channel_);
  grpc::ClientContext ctx;
  // The grace period is used twice, first as the deadline of the call and then for the wait. With
  // 2000 ms, SIGKILL may come as late as about 4 s.
  ctx.set_deadline(std::chrono::system_clock::now() + grace);
  plugin::Empty in, out;
  controller.Shutdown(&ctx, in, &out);  // the host ignores this call's error too
  int status = wait_exit(grace);
  // A child killed by signal 1 also decodes to -1; exited_ tells that apart from a wait that ran
  // out.
  if (status == -1 && !exited_) {
    kill(pid_, SIGKILL);
    return wait_exit(std::chrono::milliseconds(5000));
  }
  return status;
}

PluginProcess::~PluginProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::milliseconds(5000));
  }
}

PluginProcess::Ran PluginProcess::run_to_exit(const std::string& executable,
                                              const StartOptions& options,
                                              std::chrono::milliseconds limit) {
  Ran ran;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return ran;
  pid_t pid = spawn(executable, options, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  auto drain = [](int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
    close(fd);
  };
  // Each pipe has its own reader, so a child that fills one while the other is idle cannot block
  // and miss its exit.
  std::thread t1(drain, out[0], &ran.out), t2(drain, err[0], &ran.err);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ran.status = decode_status(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      // Outside the range of decode_status, so a timeout cannot be mistaken for an exit code or a
      // signal.
      ran.status = -1000;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The threads append to ran's strings, so both must finish before ran is returned. They end once
  // no process holds the write ends open.
  t1.join();
  t2.join();
  return ran;
}

}  // namespace lumo::tools
