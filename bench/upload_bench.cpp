// The whole tool against the in-process sandbox (no latency), compared with the limit of this
// machine: a bare libcurl loop on one kept-alive handle sending the same requests (each product's
// create, then its extra content). Also the tool's peak memory when it has gathered every row.
//
// Usage: upload_bench speed   MORV_UPLOAD CSV   (e.g. 10,000 rows from csv_gen; also --jobs 4)
//        upload_bench memory  MORV_UPLOAD CSV   (e.g. 1,000,000 rows: validation and gather only)
//        upload_bench latency MORV_UPLOAD CSV   (e.g. 2,000 rows: the sandbox answers in 20 ms;
//                                                --jobs 1, 4, 16 and 64)
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "csv_input/input_file.h"
#include "csv_input/row.h"
#include "csv_input/row_mapping.h"
#include "csv_input/validate.h"
#include "sandbox.h"
#include "upload/upload_run.h"

namespace {

using Clock = std::chrono::steady_clock;

using NoInput = morv::base::ScriptedLines;

struct ChildRun {
  int status;
  double seconds;
  long peak_kib;
};

// Runs the tool to its end with no stdin and its output discarded; wait4 gives its peak RSS.
ChildRun run_tool(const std::string& tool, const std::string& csv, const std::string& url,
                  const std::string& log, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{tool, csv, "--server", url, "--token", morv::sandbox::Config{}.token,
                                "--logfile", log};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::unlink(log.c_str());
  std::fflush(stdout);  // the child must not print our buffered lines again
  auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seconds,
          usage.ru_maxrss};
}

struct Request {
  std::string create, kiv;
};

// The documents the tool sends, serialised before the clock starts.
std::vector<Request> documents(const std::string& csv) {
  std::ostringstream sink;
  NoInput in;
  morv::base::ManualInterrupts interrupts;
  morv::base::Console console(sink, sink, in, false, false, interrupts);
  auto file = morv::csv_input::InputFile::open(csv);
  auto [reader, plan] = morv::csv_input::validate(*file, console, interrupts);
  std::vector<Request> requests;
  reader->restart();
  morv::csv_input::Record record;
  morv::csv_input::Row row;
  while (reader->next(record)) {
    row.assign(*reader, record);
    auto mapped = morv::csv_input::map_row(row, plan);
    requests.push_back({mapped.post_data.dump(), mapped.kiv_data.dump()});
  }
  return requests;
}

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

double bare_loop(const std::vector<Request>& requests) {
  morv::sandbox::Sandbox sandbox({});
  sandbox.start();
  CURL* curl = curl_easy_init();
  std::string body;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers,
                              ("Authorization: Bearer " + morv::sandbox::Config{}.token).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  auto post = [&](const std::string& url, const std::string& document) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, document.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(document.size()));
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  };
  const std::string base = sandbox.url() + "/api/v2/products/";
  auto started = Clock::now();
  for (const auto& r : requests) {
    post(base, r.create);
    // The least work that finds the id: the first digits after "id":.
    auto at = body.find("\"id\":");
    std::string id = body.substr(at + 5, body.find_first_not_of("0123456789", at + 5) - at - 5);
    post(base + id + "/kiv-data/", r.kiv);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return seconds;
}

int speed(const std::string& tool, const std::string& csv) {
  std::vector<Request> requests = documents(csv);
  double bare = bare_loop(requests);

  double n = static_cast<double>(requests.size());
  std::printf("products                 %zu (each: create + kiv)\n", requests.size());
  std::printf("bare libcurl loop        %8.3f s  %8.0f products/s\n", bare, n / bare);
  double one_job = 0;
  for (const char* jobs : {"1", "4"}) {
    morv::sandbox::Sandbox sandbox({});
    sandbox.start();
    ChildRun run = run_tool(tool, csv, sandbox.url(), csv + ".bench.log", {"--jobs", jobs});
    if (run.status != 0) {
      std::fprintf(stderr, "morv-upload ended with status %d\n", run.status);
      return 1;
    }
    if (one_job == 0) one_job = run.seconds;
    std::printf("morv-upload --jobs %s     %8.3f s  %8.0f products/s  bare/tool %.2f  vs --jobs 1 "
                "%.2f\n",
                jobs, run.seconds, n / run.seconds, bare / run.seconds, one_job / run.seconds);
  }
  std::printf("targets: --jobs 1 bare/tool >= 0.8; --jobs 4 no slower than --jobs 1\n");
  return 0;
}

int memory(const std::string& tool, const std::string& csv) {
  struct stat st{};
  if (::stat(csv.c_str(), &st) != 0) return 1;
  // The first create fails, so the run ends right after the gather holds every row.
  morv::sandbox::Config config;
  config.fail_create_after = 0;
  morv::sandbox::Sandbox sandbox(config);
  sandbox.start();
  ChildRun run = run_tool(tool, csv, sandbox.url(), csv + ".bench.log");
  double file_mb = static_cast<double>(st.st_size) / 1e6;
  double peak_mb = static_cast<double>(run.peak_kib) * 1024 / 1e6;
  std::printf("file                     %8.1f MB\n", file_mb);
  std::printf("run (validate + gather)  %8.3f s  status %d (the first create is refused)\n",
              run.seconds, run.status);
  std::printf("peak RSS                 %8.1f MB  (%.2f x file; target < 1.5 x file + 32 MB = %.1f MB)\n",
              peak_mb, peak_mb / file_mb, 1.5 * file_mb + 32);
  return 0;
}

// The same upload against a service that takes `latency_ms` to answer each request.
int latency(const std::string& tool, const std::string& csv, int latency_ms) {
  double one_job = 0;
  std::printf("sandbox latency %d ms\n", latency_ms);
  for (const char* jobs : {"1", "4", "16", "64"}) {
    morv::sandbox::Config config;
    config.latency_ms = latency_ms;
    morv::sandbox::Sandbox sandbox(config);
    sandbox.start();
    ChildRun run = run_tool(tool, csv, sandbox.url(), csv + ".bench.log", {"--jobs", jobs});
    if (run.status != 0) {
      std::fprintf(stderr, "morv-upload --jobs %s ended with status %d\n", jobs, run.status);
      return 1;
    }
    if (one_job == 0) one_job = run.seconds;
    std::printf("--jobs %-3s %8.2f s  %7.1fx --jobs 1  (peak in flight %d)\n", jobs, run.seconds,
                one_job / run.seconds, sandbox.peak_in_flight());
  }
  std::printf("targets: --jobs 16 >= 12x, --jobs 64 >= 40x\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: upload_bench speed|memory|latency MORV_UPLOAD CSV [LATENCY_MS]\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "speed") return speed(argv[2], argv[3]);
  if (mode == "memory") return memory(argv[2], argv[3]);
  if (mode == "latency") return latency(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 20);
  std::fprintf(stderr, "usage: upload_bench speed|memory|latency MORV_UPLOAD CSV [LATENCY_MS]\n");
  return 2;
}
