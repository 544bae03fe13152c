// Whole runs of the built binary with a pseudo-terminal as stdout or stderr: where questions go
// when the output is sent to a file, and what a dumb terminal or NO_COLOR leave out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "sandbox_fixture.h"
#include "scratch.h"

extern char** environ;

namespace morv::testing {
namespace {

const std::string TOOL = MORV_UPLOAD_BIN;
const std::string TOKEN = "demo-token-0123456789";

struct TerminalRun {
  int status = -1;
  std::string pipe;      // what the stream that is a pipe received
  std::string terminal;  // what the stream that is the pseudo-terminal received
};

enum class OnTerminal { out, err };

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Runs the tool with `input` on a pipe as stdin, one of stdout/stderr a pseudo-terminal 80
// columns wide (output post-processing off, so its bytes arrive as written) and the other a
// pipe. The environment is the test's without TERM and NO_COLOR, plus `env`.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& input,
                            OnTerminal which, const std::map<std::string, std::string>& env) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "pseudo-terminal");
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(slave >= 0, "pseudo-terminal");
  termios modes{};
  check(tcgetattr(slave, &modes) == 0, "tcgetattr");
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  check(tcsetattr(slave, TCSANOW, &modes) == 0, "tcsetattr");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  check(ioctl(master, TIOCSWINSZ, &size) == 0, "TIOCSWINSZ");
  int in[2], other[2];
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(other, O_CLOEXEC) == 0, "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, which == OnTerminal::out ? slave : other[1],
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, which == OnTerminal::err ? slave : other[1],
                                   STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store{TOOL};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("TERM=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_store.push_back(entry);
  }
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, TOOL.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(other[1]);
  ::close(slave);
  if (rc != 0) {
    ::close(in[1]);
    ::close(other[0]);
    ::close(master);
    throw std::runtime_error("cannot start " + TOOL + ": " + std::strerror(rc));
  }
  // The answers fit in the pipe's buffer: written at once, then the input ends.
  check(::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size()), "write");
  ::close(in[1]);

  // Both streams read to their end: the pipe at end of file, the terminal when its last slave
  // descriptor closes (EIO).
  TerminalRun run;
  pollfd fds[2] = {{other[0], POLLIN, 0}, {master, POLLIN, 0}};
  std::string* into[2] = {&run.pipe, &run.terminal};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int open_count = 2;
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (open_count > 0) ::kill(pid, SIGKILL);  // a run that hangs ends the test, not the suite
  int st = 0;
  ::waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return run;
}

const std::string LOG_BLOCK_TAIL =
    "  (1 rows already processed).\n\t r: run with existing logfile\n\t d: delete logfile and "
    "process all items\n\t x: exit\n" +
    std::string(55, '-') + "\nWhat would you like to do?: ";

// stdout sent to a file, stderr on a terminal: every question, and nothing else the run
// prints, reaches the terminal; stdout holds none of it.
TEST(TerminalQuestions, OnStderrWhenStdoutIsNotATerminal) {
  StartedSandbox service;
  ScopedTempDir dir;
  const std::string csv = dir.write("items.csv", "sku,name\nA1,Chair\nA2,Table\n");
  const std::string latin1 = dir.write("latin1.csv",
                                       "sku,name,Gr\xf6\xdf"
                                       "e\nA1,Caf\xe9,L\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* existing_log;
    std::string input;
    int status;
    std::string terminal;
    std::string out_holds;
  } cases[] = {
      {"credentials and the resume-log question",
       {csv, "--server", service.url()},
       R"({"posted_skus": ["A1"]})",
       "demo@example.com\ndemo\nr\n",
       0,
       "Email on the system: Your password: " + std::string(56, '-') +
           "\n LOG FILE EXISTS: " + csv + ".log" + LOG_BLOCK_TAIL,
       "Posting 1 products\nPosted 1 of 1 products ("},
      {"the encoding question",
       {latin1, "--server", service.url(), "--token", TOKEN},
       nullptr,
       "y\n",
       0,
       "File could not be decoded as UTF-8. Chinese/Hindu might not be parsed correctly if you "
       "continue\nContinue? (Y/N): ",
       "Posting 1 products\n"},
      {"a prompt whose input ended",
       {csv, "--server", service.url()},
       nullptr,
       "",
       1,
       "Email on the system: \nNo answer to \"Email on the system\": the input ended.\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((csv + ".log").c_str());
    std::remove((latin1 + ".log").c_str());
    if (c.existing_log != nullptr) std::ofstream(csv + ".log") << c.existing_log;
    TerminalRun r =
        run_on_terminal(c.args, c.input, OnTerminal::err, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, c.status) << r.terminal;
    EXPECT_EQ(r.terminal, c.terminal);
    for (const char* question : {"LOG FILE EXISTS", "------", "What would you like to do?",
                                 "Email on the system", "Your password", "Continue? (Y/N)"}) {
      EXPECT_EQ(r.pipe.find(question), std::string::npos) << question << " in:\n" << r.pipe;
    }
    EXPECT_NE(r.pipe.find(c.out_holds), std::string::npos) << r.pipe;
  }
}

// A dumb terminal gets neither colour nor a redrawn bar, but the plain progress lines;
// NO_COLOR takes the colour away and leaves the bar.
TEST(TerminalOutput, DumbTerminalAndNoColor) {
  StartedSandbox service;
  ScopedTempDir dir;
  const std::string csv = dir.write("items.csv", "sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool colour, bar;
  } cases[] = {
      {"TERM=dumb", {{"TERM", "dumb"}}, false, false},
      {"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false, true},
      {"colour terminal", {{"TERM", "xterm"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((csv + ".log").c_str());
    TerminalRun r = run_on_terminal({csv, "--server", service.url(), "--token", TOKEN}, "",
                                    OnTerminal::out, c.env);
    ASSERT_EQ(r.status, 0) << r.pipe;
    const std::string& out = r.terminal;
    EXPECT_EQ(out.find("\033[32m") != std::string::npos, c.colour) << out;
    EXPECT_EQ(out.find("\r\033[K") != std::string::npos, c.bar) << out;
    EXPECT_EQ(out.find("\nPosted 3 of 3 products (") != std::string::npos, !c.bar) << out;
    if (!c.colour && !c.bar) {
      EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace morv::testing
