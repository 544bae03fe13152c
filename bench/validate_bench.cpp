// The validation pass over a large CSV file: throughput (file bytes per second, the file in the
// page cache), its ratio to `wc -l` over the same file timed in turn with it, the pass of
// --check over the same file timed beside it, the share of the input digest, and the whole
// process's peak resident memory.
//
// Usage: validate_bench [--scalar] FILE.csv [RUNS=5]   (make one with csv_gen)
//   --scalar  the reader's plain C++ path instead of the AVX2 one (as on a processor without it)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/run_aborted.h"
#include "csv_input/csv_reader.h"
#include "csv_input/row_check.h"
#include "csv_input/structural_scan.h"
#include "csv_input/validate.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

using NoInput = morv::base::ScriptedLines;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall time of `wc -l PATH` (output discarded); negative when it could not be run.
double time_wc(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string wc = "wc", lines = "-l", file = path;
  char* argv[] = {wc.data(), lines.data(), file.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "wc", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

// Seconds to read the whole file in reader-sized blocks: through InputFile (which digests what
// it delivers) when `digest`, else with plain read(2).
double time_read_loop(const std::string& path, bool digest) {
  std::vector<char> block(morv::csv_input::CsvReader::DEFAULT_BLOCK);
  auto start = Clock::now();
  if (digest) {
    auto input = morv::csv_input::InputFile::open(path);
    while (input->read(block.data(), block.size()) > 0) {
    }
    if (!input->digest_to_end()) std::cerr << "no digest after reading to the end\n";
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  return seconds_since(start);
}

// User + system CPU seconds of this process so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds of --check's pass over the rows of `path` (header, every row, no resume log), as the
// command line runs it; negative when it could not run.
double time_check(const std::string& path, morv::base::Console& console,
                  const morv::base::Interrupts& interrupts) {
  auto input = morv::csv_input::InputFile::open(path);
  morv::csv_input::RowCheckOptions options;
  options.faults = morv::csv_input::RowCheckOptions::Faults::collect_all;
  auto start = Clock::now();
  try {
    auto validated = morv::csv_input::check_header(*input, console);
    const auto rows = morv::csv_input::check_rows(validated, *input, console, interrupts, options);
    if (!rows.passes()) {
      std::cerr << "--check found faults in the file\n";
      return -1;
    }
  } catch (const morv::base::RunAborted& aborted) {
    std::cerr << "--check refused the header, status " << aborted.status() << "\n";
    return -1;
  }
  return seconds_since(start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool scalar = false;
  if (!args.empty() && args[0] == "--scalar") {
    scalar = true;
    args.erase(args.begin());
  }
  if (args.empty() || args.size() > 2) {
    std::cerr << "usage: validate_bench [--scalar] FILE.csv [RUNS]\n";
    return 2;
  }
  const std::string path = args[0];
  const int runs = args.size() == 2 ? std::max(1, std::atoi(args[1].c_str())) : 5;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const double megabytes = static_cast<double>(st.st_size) / 1e6;
  morv::csv_input::force_scalar_scan(scalar);
  std::printf("scan path: %s\n",
              scalar || !morv::csv_input::simd_scan_available() ? "plain C++ (scalar)" : "AVX2");

  {  // bring the file into the page cache
    std::ifstream warm(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (warm.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }

  NullBuffer null_buffer;
  std::ostream null_out(&null_buffer);
  NoInput no_input;
  morv::base::ManualInterrupts interrupts;
  morv::base::Console console(null_out, std::cerr, no_input, false, false, interrupts);

  // Each pass is followed by --check's pass and `wc -l` over the same bytes, so all three see
  // the same load.
  std::vector<double> rates, cpu_rates, wc_rates, ratios, check_ratios, check_cpu_ratios;
  for (int run = 0; run < runs; ++run) {
    auto input = morv::csv_input::InputFile::open(path);
    const double cpu_start = cpu_seconds();
    auto start = Clock::now();
    try {
      auto reader = morv::csv_input::validate(*input, console, interrupts);
    } catch (const morv::base::RunAborted& aborted) {
      std::cerr << "validation refused the file, status " << aborted.status() << "\n";
      return 1;
    }
    double took = seconds_since(start);
    const double cpu = cpu_seconds() - cpu_start;
    rates.push_back(megabytes / took);
    cpu_rates.push_back(megabytes / cpu);
    const double check_cpu_start = cpu_seconds();
    const double check_took = time_check(path, console, interrupts);
    if (check_took < 0) return 1;
    const double check_cpu = cpu_seconds() - check_cpu_start;
    check_ratios.push_back(check_took / took);
    check_cpu_ratios.push_back(check_cpu / cpu);
    double wc = time_wc(path);
    std::printf("run %d: %.3f s, %.0f MB/s (CPU %.3f s); --check %.3f s (CPU %.3f s), %.2f x",
                run + 1, took, rates.back(), cpu, check_took, check_cpu, check_ratios.back());
    if (wc > 0) {
      wc_rates.push_back(megabytes / wc);
      ratios.push_back(rates.back() / wc_rates.back());
      std::printf("; wc -l %.3f s, %.0f MB/s; ratio %.2f\n", wc, wc_rates.back(), ratios.back());
    } else {
      std::printf(" (wc -l could not be run)\n");
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double peak_mb = static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;

  std::printf(
      "file: %.1f MB; validation median %.0f MB/s, best %.0f MB/s (target >= 1000); per CPU "
      "second: median %.0f MB/s\n",
      megabytes, median(rates), *std::max_element(rates.begin(), rates.end()), median(cpu_rates));
  if (!ratios.empty()) {
    std::printf("wc -l median %.0f MB/s; validation / wc -l: median %.2f, range %.2f-%.2f\n",
                median(wc_rates), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  std::printf(
      "--check / validation: wall time median %.2f, range %.2f-%.2f (target <= 1.2); CPU time "
      "median %.2f\n",
      median(check_ratios), *std::min_element(check_ratios.begin(), check_ratios.end()),
      *std::max_element(check_ratios.begin(), check_ratios.end()), median(check_cpu_ratios));
  std::printf("peak resident memory: %.1f MB (target < 0.5 x file + 32 MB = %.1f MB)\n", peak_mb,
              megabytes / 2 + 32 * 1.048576);

  // The digest's share: reading the file through InputFile (digest on) against plain read(2).
  std::vector<double> with_digest, without;
  for (int run = 0; run < std::max(runs, 5); ++run) {
    with_digest.push_back(time_read_loop(path, true));
    without.push_back(time_read_loop(path, false));
  }
  const double digest_ms = (median(with_digest) - median(without)) * 1e3;
  std::printf(
      "reading the file: %.1f ms with the XXH3-128 digest, %.1f ms without: the digest "
      "costs %.1f ms, %.1f %% of the median validation pass\n",
      median(with_digest) * 1e3, median(without) * 1e3, digest_ms,
      100 * digest_ms / (megabytes / median(rates) * 1e3));
  return 0;
}
