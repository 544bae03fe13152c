// --export of a large catalogue from the in-process sandbox: the whole tool at 20 ms a request
// against the listing's own limit (its pages, read one after another, times the latency), the
// whole tool where nothing is late (MB of CSV written a second), each with the tool's CPU and
// peak memory, the sandbox's CPU, and a page's time in the sandbox and the tool's turn-around
// between pages; and the file's writing alone (ExportTable fed the products in memory: no
// service, no parsing).
//
// Usage: export_bench MORV_UPLOAD FOLDER [PRODUCTS [LATENCY_MS]]
//        (defaults 100,000 products, 20 ms; FOLDER gets the export files)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "sandbox.h"
#include "service/answer.h"
#include "upload/export_table.h"

namespace {

using morv::bench::ChildRun;
using morv::bench::Clock;
using Json = nlohmann::ordered_json;

// The benchmark's own CPU seconds (its threads are the sandbox's) since it started.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto cpu = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return cpu(usage.ru_utime) + cpu(usage.ru_stime);
}

// A product as a shop's catalogue holds one: texts of several lengths, a price held as a
// number, a quoted text now and then, a line break in one description of ten, extra content of
// one and two levels.
Json product(int i) {
  const std::string n = std::to_string(i);
  std::string description =
      "Solid oak, oiled; " + std::string(40 + i % 60, 'x') + " (item " + n + ")";
  if (i % 10 == 0) description += "\nSecond line, \"quoted\"";
  return {{"sku", "SKU-" + n},
          {"name", "Chair " + n},
          {"description", description},
          {"price", 10 + (i % 1000) / 100.0},
          {"colour", i % 3 == 0 ? "oak" : "walnut"},
          {"size", "L"},
          {"ean", std::to_string(4000000000000LL + i)},
          {"kiv_data", {{"custom", "c" + n}, {"link", {{"en", "https://shop.example/p/" + n}}}}}};
}

void seed(morv::sandbox::Sandbox& sandbox, int products) {
  for (int i = 1; i <= products; ++i) sandbox.seed_product(product(i));
}

long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The peak resident memory (VmHWM, kB) of process `pid` since its exec; 0 when it is gone.
long peak_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The whole tool: an export of every product of a sandbox `latency_ms` late. Its peak memory is
// read from /proc while it runs: the rusage of a child forked from this process, which holds
// the sandbox's catalogue, would count the pages it shared before its exec.
// The tool's run, the CPU the sandbox (this process) spent meanwhile, and for the listing's pages
// the sandbox's time on each (from the request's arrival to its answer being ready, the latency
// included) and the tool's turn-around (from an answer being ready to the next page's request
// arriving: the answer sent, received, decoded, and the next request made), on average.
struct ExportRun {
  ChildRun tool;
  double sandbox_cpu;
  double page_ms = 0;
  double turnaround_ms = 0;
};

void time_pages(const std::vector<morv::sandbox::ReceivedRequest>& requests, ExportRun& run) {
  const auto page = [](const morv::sandbox::ReceivedRequest& request) {
    return request.target.find("page_size=") != std::string::npos;
  };
  const auto ms = [](auto from, auto to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  int pages = 0;
  int turns = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!page(requests[i])) continue;
    run.page_ms += ms(requests[i].received_at, requests[i].answered_at);
    ++pages;
    if (i + 1 < requests.size() && page(requests[i + 1])) {
      run.turnaround_ms += ms(requests[i].answered_at, requests[i + 1].received_at);
      ++turns;
    }
  }
  if (pages > 0) run.page_ms /= pages;
  if (turns > 0) run.turnaround_ms /= turns;
}

ExportRun run_export(const std::string& tool, const std::string& path, int products,
                     int latency_ms) {
  morv::sandbox::Config config;
  config.latency_ms = latency_ms;
  morv::sandbox::Sandbox sandbox(config);
  seed(sandbox, products);
  sandbox.start();
  std::vector<std::string> args{tool,          "--export", path,         "--server",
                                sandbox.url(), "--token",  config.token, "--quiet"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const auto started = Clock::now();
  const double cpu_before = own_cpu_seconds();
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  long peak = 0;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    // Once it runs the tool (exec'd), the tool's own peak.
    std::ifstream name("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(name, comm);
    if (comm == "morv-upload") peak = std::max(peak, peak_kib_of(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto cpu = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) {
    std::fprintf(stderr, "morv-upload --export ended with status %d\n", code);
    std::exit(1);
  }
  ExportRun run{{code, seconds, peak, cpu(usage.ru_utime) + cpu(usage.ru_stime)},
                own_cpu_seconds() - cpu_before};
  time_pages(sandbox.requests(), run);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: export_bench MORV_UPLOAD FOLDER [PRODUCTS [LATENCY_MS]]\n");
    return 2;
  }
  const std::string tool = argv[1];
  const std::string folder = argv[2];
  const int products = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int latency_ms = argc > 4 ? std::atoi(argv[4]) : 20;
  const int pages = (products + 999) / 1000;
  std::printf("products %d, pages of 1000: %d\n", products, pages);

  const std::string late = folder + "/export-late.csv";
  const ExportRun slow = run_export(tool, late, products, latency_ms);
  const double limit = pages * latency_ms / 1000.0;
  std::printf(
      "latency %d ms: %.2f s; pages x latency %.2f s: %.2fx (target <= 1.2x); tool %.2f s CPU, "
      "peak RSS %.1f MB; sandbox %.2f s CPU\n",
      latency_ms, slow.tool.seconds, limit, limit > 0 ? slow.tool.seconds / limit : 0.0,
      slow.tool.cpu_seconds, static_cast<double>(slow.tool.peak_kib) / 1024.0, slow.sandbox_cpu);
  std::printf(
      "  a page: %.2f ms in the sandbox (latency included), %.2f ms the tool's turn-around\n",
      slow.page_ms, slow.turnaround_ms);

  const std::string fast = folder + "/export-fast.csv";
  const ExportRun quick = run_export(tool, fast, products, 0);
  const double mb = static_cast<double>(file_size(fast)) / 1e6;
  std::printf(
      "latency 0: %.2f s, %.1f MB of CSV: %.1f MB/s (target >= 50 MB/s); tool %.2f s CPU, peak "
      "RSS %.1f MB; sandbox %.2f s CPU\n",
      quick.tool.seconds, mb, mb / quick.tool.seconds, quick.tool.cpu_seconds,
      static_cast<double>(quick.tool.peak_kib) / 1024.0, quick.sandbox_cpu);
  std::printf("  a page: %.2f ms in the sandbox, %.2f ms the tool's turn-around\n", quick.page_ms,
              quick.turnaround_ms);

  // The writing alone: the same products, parsed already, into the file.
  std::vector<morv::service::ProductState> states;
  states.reserve(static_cast<std::size_t>(products));
  for (int i = 1; i <= products; ++i) {
    Json listed = product(i);
    morv::service::ProductState state{morv::service::ProductId::number(std::to_string(i)),
                                      Json::object(), listed["kiv_data"]};
    listed.erase("kiv_data");
    state.members = std::move(listed);
    states.push_back(std::move(state));
  }
  const std::string alone = folder + "/export-writer.csv";
  const auto started = Clock::now();
  {
    morv::upload::ExportTable table(alone, ',');
    for (const auto& state : states) table.add(state);
    table.write(false);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double written = static_cast<double>(file_size(alone)) / 1e6;
  std::printf("writer alone: %.2f s, %.1f MB: %.1f MB/s\n", seconds, written, written / seconds);
  return 0;
}
