#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morv::testing {

// A child process driven as a user would: arguments, stdin through a pipe, stdout and stderr
// captured separately. Output is collected on a thread, so a test can watch it while the child
// runs.
class Subprocess {
 public:
  // Which output stream is a pseudo-terminal (80 columns, no output post-processing, so its
  // bytes arrive as written); the others are pipes.
  enum class Terminal { none, out, err };
  struct Options {
    Options(std::vector<std::string> args_ = {}, std::string cwd_ = {},
            std::map<std::string, std::string> env_ = {}, std::vector<std::string> unset_ = {},
            Terminal terminal_ = Terminal::none)
        : args(std::move(args_)),
          cwd(std::move(cwd_)),
          env(std::move(env_)),
          unset(std::move(unset_)),
          terminal(terminal_) {}
    std::vector<std::string> args;           // without the program itself
    std::string cwd;                         // empty: the test's own
    std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
    std::vector<std::string> unset;          // taken out of the inherited environment
    Terminal terminal = Terminal::none;
  };

  Subprocess(const std::string& program, const Options& options);
  ~Subprocess();  // kills (SIGKILL) and reaps a child that is still running
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  void write_stdin(const std::string& text);
  void close_stdin();
  void send_signal(int sig);
  pid_t pid() const { return pid_; }

  // Waits until stdout (or stderr) contains `text`; false after `timeout`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                       bool on_stderr = false);

  // Waits for the end; the exit status, or 128 + signal number when a signal ended it.
  // After `timeout` the child is killed and the result is -1.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  std::string out() const;
  std::string err() const;

 private:
  void collect();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int status_ = -2;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::thread collector_;
};

struct RunResult {
  int status;
  std::string out, err;
};

// Runs `program` to its end with `input` piped to stdin (then closed).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "", const std::string& cwd = "",
                      const std::map<std::string, std::string>& env = {});

// Whether strace can trace a program here (it may be missing, or ptrace forbidden).
bool strace_works();
inline const std::string STRACE = "/usr/bin/strace";

}  // namespace morv::testing
