/*
 * Runs a program as a child process with its three standard streams connected to the test. The
 * constructor spawns the child, then starts a collector thread that gathers both output streams
 * into buffers guarded by a mutex, so a child that writes a lot does not block on a full pipe. The
 * calling thread feeds input, sends signals and waits. A status of -2 means the child has not been
 * reaped yet; wait() replaces it with the final status and joins the collector, after which the
 * output is complete.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace morv::testing {
namespace {

// Close-on-exec keeps the test's own pipe ends out of the child. Otherwise the child would hold
// the write end of its own input and never see it end. The copies dup2 makes in the child do not
// carry the flag.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A pseudo-terminal 80 columns wide whose output arrives as written: fds[0] the side the test
// reads, fds[1] the child's.
void make_terminal(int fds[2]) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "pseudo-terminal");
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(slave >= 0, "pseudo-terminal");
  termios modes{};
  check(tcgetattr(slave, &modes) == 0, "tcgetattr");
  // With output processing off, "\n" is not turned into "\r\n" on its way to the test.
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  check(tcsetattr(slave, TCSANOW, &modes) == 0, "tcsetattr");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  check(ioctl(master, TIOCSWINSZ, &size) == 0, "TIOCSWINSZ");
  fds[0] = master;
  fds[1] = slave;
}

}  // namespace

Subprocess::Subprocess(const std::string& program, const Options& options) {
  int in[2], out[2], err[2];
  make_pipe(in);
  if (options.terminal == Terminal::out) {
    make_terminal(out);
  } else {
    make_pipe(out);
  }
  if (options.terminal == Terminal::err) {
    make_terminal(err);
  } else {
    make_pipe(err);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The child starts with default signal dispositions and an empty mask, whatever the test runner
  // set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_store, so it must be complete before the loop and stay unchanged
  // until the spawn; env_store below follows the same rule.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removals come before additions, so a name in both `unset` and `env` ends up set.
  for (const auto& name : options.unset) env_map.erase(name);
  for (const auto& [k, v] : options.env) env_map[k] = v;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env_map) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn returns its error code instead of setting errno, and does not search PATH for the
  // program.
  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up the child's ends: while it held a write end, the collector would never
  // see the output end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  // Started last, because the thread reads the descriptors set just above.
  collector_ = std::thread([this] { collect(); });
}

Subprocess::~Subprocess() {
  // An unreaped child is killed before the join, since the collector runs until both output
  // streams end.
  if (status_ == -2 && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  close_stdin();
  if (collector_.joinable()) collector_.join();
}

// Reads both streams until each has ended. Any event leads to a read, so a hang-up without data is
// noticed too. Besides end of file, a read error other than EINTR ends a stream; a pseudo-terminal
// on Linux reports EIO once its other side is closed.
void Subprocess::collect() {
  pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// One write may take only part of the text, so the loop goes on from `done`. It does nothing once
// the input is closed.
void Subprocess::write_stdin(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size() && stdin_fd_ >= 0) {
    ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the child closed its input (EPIPE): what it did not read is dropped
    }
    done += static_cast<std::size_t>(n);
  }
}

void Subprocess::close_stdin() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    // The -1 makes repeated calls harmless and keeps a reused descriptor number from being closed
    // by mistake.
    stdin_fd_ = -1;
  }
}

void Subprocess::send_signal(int sig) {
  // Once the child is reaped, its pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && status_ == -2) kill(pid_, sig);
}

// Searches everything collected so far, so text that arrived before the call counts as well. It
// keeps looking until the time-out even if the child has exited, and a zero time-out returns false
// without a look.
bool Subprocess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                 bool on_stderr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if ((on_stderr ? err_ : out_).find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Later calls return the stored status. A child still running at the deadline is killed and gives
// -1. Its input stays open while waiting, so a child that reads to the end needs close_stdin()
// first.
int Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_ != -2) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = -1;
      close_stdin();
      if (collector_.joinable()) collector_.join();
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // An exit code is passed on as it is; death by a signal gives 128 plus its number, so SIGKILL
  // (9) becomes 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  close_stdin();
  // Joining here lets the last output reach the buffers before the caller reads them.
  if (collector_.joinable()) collector_.join();
  return status_;
}

std::string Subprocess::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string Subprocess::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::string& cwd,
                      const std::map<std::string, std::string>& env) {
  // All input is written before waiting; the collector is already draining output, so a child that
  // echoes as it reads does not stall.
  Subprocess child(program, {args, cwd, env});
  child.write_stdin(input);
  child.close_stdin();
  int status = child.wait();
  return {status, child.out(), child.err()};
}

// Traces a trivial command for real, because the tool can be installed and still be refused
// permission to trace.
bool strace_works() {
  RunResult r = run_program(
      "/bin/sh", {"-c", "test -x " + STRACE + " && " + STRACE + " -f -o /dev/null true"});
  return r.status == 0;
}

}  // namespace morv::testing
