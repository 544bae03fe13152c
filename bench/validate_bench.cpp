// The validation pass over a large CSV file: throughput (file bytes per second, the file in the
// page cache) and the whole process's peak resident memory.
//
// Usage: validate_bench FILE.csv [RUNS=5]   (make one with csv_gen)

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <vector>

#include "base/console.h"
#include "base/run_aborted.h"
#include "csv_input/validate.h"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

using NoInput = morv::base::ScriptedLines;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: validate_bench FILE.csv [RUNS]\n";
    return 2;
  }
  const std::string path = argv[1];
  const int runs = argc == 3 ? std::atoi(argv[2]) : 5;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const double megabytes = static_cast<double>(st.st_size) / 1e6;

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

  std::vector<double> rates;
  for (int run = 0; run < runs; ++run) {
    auto input = morv::csv_input::InputFile::open(path);
    auto start = std::chrono::steady_clock::now();
    try {
      auto reader = morv::csv_input::validate(*input, console, interrupts);
    } catch (const morv::base::RunAborted& aborted) {
      std::cerr << "validation refused the file, status " << aborted.status() << "\n";
      return 1;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rates.push_back(megabytes / took.count());
    std::printf("run %d: %.3f s, %.0f MB/s\n", run + 1, took.count(), rates.back());
  }
  std::sort(rates.begin(), rates.end());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double peak_mb = static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;
  std::printf("file: %.1f MB; median %.0f MB/s, best %.0f MB/s (target >= 300)\n", megabytes,
              rates[rates.size() / 2], rates.back());
  std::printf("peak resident memory: %.1f MB (target < 0.5 x file + 32 MB = %.1f MB)\n", peak_mb,
              megabytes / 2 + 32 * 1.048576);
  return 0;
}
