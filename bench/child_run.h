#pragma once

// Runs of the built tool for the benchmarks: its time, peak memory and CPU.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox.h"

namespace morv::bench {

using Clock = std::chrono::steady_clock;

struct ChildRun {
  int status;
  double seconds;
  long peak_kib;
  double cpu_seconds;  // user + system
};

// Runs `args` (the program first) to its end with no stdin and its output discarded; wait4
// gives its peak RSS and CPU.
inline ChildRun run_args(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child must not print our buffered lines again
  auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "r", stdin) == nullptr ||
        std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto cpu = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seconds,
          usage.ru_maxrss, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

// Runs the tool on `csv` (see run_args), against `url` with the sandbox's token and `log` as
// its resume log. `url` empty: no server or token is added. The log is removed first unless
// `keep_log`.
inline ChildRun run_tool(const std::string& tool, const std::string& csv, const std::string& url,
                         const std::string& log, const std::vector<std::string>& extra = {},
                         bool keep_log = false) {
  std::vector<std::string> args{tool, csv};
  if (!url.empty()) {
    args.insert(args.end(), {"--server", url, "--token", morv::sandbox::Config{}.token});
  }
  args.insert(args.end(), {"--logfile", log});
  args.insert(args.end(), extra.begin(), extra.end());
  if (!keep_log) ::unlink(log.c_str());
  return run_args(std::move(args));
}

// `--existing update` on 2,000 products that all differ, then the same file again, against a
// service `latency_ms` late (update_bench.cpp); the exit status of the benchmark.
int update(const std::string& tool, const std::string& csv, int latency_ms);

}  // namespace morv::bench
