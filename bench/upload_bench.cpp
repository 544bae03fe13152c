// The whole tool against the in-process sandbox (no latency), compared with the limit of this
// machine: a bare libcurl loop on one kept-alive handle sending the same requests (each product's
// create, then its extra content). Also the tool's peak memory when it has gathered every row.
//
// Usage: upload_bench speed   MORV_UPLOAD CSV   (e.g. 10,000 rows from csv_gen; also --jobs 4)
//        upload_bench memory  MORV_UPLOAD CSV   (e.g. 1,000,000 rows: validation and gather only)
//        upload_bench latency MORV_UPLOAD CSV   (e.g. 2,000 rows: the sandbox answers in 20 ms;
//                                                --jobs 1, 4, 16 and 64)
//        upload_bench jobs64  MORV_UPLOAD CSV   (e.g. 10,000 rows: CPU of --jobs 64 against a
//                                                bare libcurl multi loop with 64 in flight)
//        upload_bench start   MORV_UPLOAD CSV SKUS  (a continuing run's start over a log of SKUS
//                                                entries, and --check over it, against the same
//                                                without a log: time and peak memory added)
//        upload_bench update  MORV_UPLOAD [CSV [LATENCY_MS]]  (2,000 existing products, every one
//                                                changed: --existing update at --jobs 1 and 64,
//                                                each request 20 ms late; then the same file
//                                                again, unchanged. CSV: the file it writes)
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "child_run.h"
#include "csv_input/input_file.h"
#include "csv_input/row.h"
#include "csv_input/row_mapping.h"
#include "csv_input/validate.h"
#include "sandbox.h"
#include "upload/upload_run.h"

namespace {

using morv::bench::ChildRun;
using morv::bench::Clock;
using morv::bench::run_tool;
using morv::bench::update;

using NoInput = morv::base::ScriptedLines;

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
    std::printf(
        "morv-upload --jobs %s     %8.3f s  %8.0f products/s  bare/tool %.2f  vs --jobs 1 "
        "%.2f\n",
        jobs, run.seconds, n / run.seconds, bare / run.seconds, one_job / run.seconds);
  }
  std::printf("targets: --jobs 1 bare/tool >= 0.8; --jobs 4 no slower than --jobs 1\n");
  return 0;
}

int memory(const std::string& tool, const std::string& csv) {
  struct stat st {};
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
  std::printf(
      "peak RSS                 %8.1f MB  (%.2f x file; target <= 1.1 x file + 64 MB = %.1f MB)\n",
      peak_mb, peak_mb / file_mb, 1.1 * file_mb + 64);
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

// CPU seconds of the calling thread (the sandbox's threads excluded).
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The least a client with `jobs` products in flight does: a libcurl multi handle, one easy
// handle a product slot kept alive, each product's create then its extra content, the id found
// by a plain search. Its CPU time (this thread's only) and wall time.
// Not inlined, so a profiler can count it alone (callgrind --toggle-collect).
__attribute__((noinline)) std::pair<double, double> bare_multi_loop(
    const std::vector<Request>& requests, int jobs) {
  morv::sandbox::Sandbox sandbox({});
  sandbox.start();
  const std::string base = sandbox.url() + "/api/v2/products/";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers,
                              ("Authorization: Bearer " + morv::sandbox::Config{}.token).c_str());
  struct Slot {
    CURL* easy = nullptr;
    std::string body, url;
    std::size_t product = 0;
    bool kiv = false;
  };
  std::vector<Slot> slots(static_cast<std::size_t>(jobs));
  CURLM* multi = curl_multi_init();
  std::size_t next = 0, done = 0;
  auto send = [&](Slot& slot, const std::string& url, const std::string& document) {
    slot.body.clear();
    slot.url = url;
    curl_easy_setopt(slot.easy, CURLOPT_URL, slot.url.c_str());
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, document.c_str());
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(document.size()));
    curl_multi_add_handle(multi, slot.easy);
  };
  const double cpu_started = thread_cpu_seconds();
  const auto started = Clock::now();
  for (auto& slot : slots) {
    slot.easy = curl_easy_init();
    curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.body);
    curl_easy_setopt(slot.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
    if (next < requests.size()) {
      slot.product = next++;
      send(slot, base, requests[slot.product].create);
    }
  }
  while (done < requests.size()) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      if (message->data.result != CURLE_OK) std::abort();
      Slot* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
      curl_multi_remove_handle(multi, slot->easy);
      if (!slot->kiv) {
        auto at = slot->body.find("\"id\":");
        const std::string id =
            slot->body.substr(at + 5, slot->body.find_first_not_of("0123456789", at + 5) - at - 5);
        slot->kiv = true;
        send(*slot, base + id + "/kiv-data/", requests[slot->product].kiv);
      } else {
        ++done;
        slot->kiv = false;
        if (next < requests.size()) {
          slot->product = next++;
          send(*slot, base, requests[slot->product].create);
        }
      }
    }
    if (done < requests.size()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = thread_cpu_seconds() - cpu_started;
  for (auto& slot : slots) curl_easy_cleanup(slot.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return {cpu, wall};
}

int jobs64(const std::string& tool, const std::string& csv) {
  std::vector<Request> requests = documents(csv);
  const auto [bare_cpu, bare_wall] = bare_multi_loop(requests, 64);
  morv::sandbox::Sandbox sandbox({});
  sandbox.start();
  ChildRun run = run_tool(tool, csv, sandbox.url(), csv + ".bench.log", {"--jobs", "64"});
  if (run.status != 0) {
    std::fprintf(stderr, "morv-upload ended with status %d\n", run.status);
    return 1;
  }
  const double n = static_cast<double>(requests.size());
  std::printf("products                   %zu (each: create + kiv), 64 in flight\n",
              requests.size());
  std::printf("bare libcurl multi loop    %8.3f s CPU  %8.3f s wall  %6.1f us CPU a product\n",
              bare_cpu, bare_wall, bare_cpu / n * 1e6);
  std::printf("morv-upload --jobs 64      %8.3f s CPU  %8.3f s wall  %6.1f us CPU a product\n",
              run.cpu_seconds, run.seconds, run.cpu_seconds / n * 1e6);
  std::printf("tool CPU / bare CPU        %8.2f  (target <= 1.4)\n", run.cpu_seconds / bare_cpu);
  return 0;
}

// A log of `count` entries in the writer's layout, "LOG-0000000" and on (no row of csv_gen).
std::uint64_t write_log(const std::string& path, long count) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::fputs("{\"posted_skus\": [", out);
  for (long i = 0; i < count; ++i) std::fprintf(out, i ? ", \"LOG-%07ld\"" : "\"LOG-%07ld\"", i);
  std::fputs("]}", out);
  std::fclose(out);
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_size);
}

int start(const std::string& tool, const std::string& csv, long count) {
  const std::string pristine = csv + ".bench.log.pristine", log = csv + ".bench.log";
  const double log_mb = static_cast<double>(write_log(pristine, count)) / 1e6;
  const auto copy_log = [&] {
    std::ifstream in(pristine, std::ios::binary);
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  };
  std::printf("log of %ld entries        %8.1f MB; the run ends at its first create\n", count,
              log_mb);
  std::printf("%-30s %9s %10s %12s %12s\n", "", "wall s", "CPU s", "peak MB", "added MB");
  const auto mb = [](const ChildRun& run) {
    return static_cast<double>(run.peak_kib) * 1024 / 1e6;
  };
  const auto line = [&](const char* what, const ChildRun& run, const ChildRun* base) {
    std::printf("%-30s %9.3f %10.3f %12.1f", what, run.seconds, run.cpu_seconds, mb(run));
    if (base != nullptr) {
      std::printf(" %12.1f  (%.2f x the log; +%.3f s wall, +%.3f s CPU)", mb(run) - mb(*base),
                  (mb(run) - mb(*base)) / log_mb, run.seconds - base->seconds,
                  run.cpu_seconds - base->cpu_seconds);
    }
    std::printf("\n");
  };
  for (int round = 0; round < 3; ++round) {
    // The first create is refused, so the run ends as the first request of the upload is sent.
    morv::sandbox::Config config;
    config.fail_create_after = 0;
    morv::sandbox::Sandbox sandbox(config);
    sandbox.start();
    const std::vector<std::string> continuing = {"--if-log-exists", "continue"};
    const ChildRun fresh = run_tool(tool, csv, sandbox.url(), log, continuing);
    copy_log();
    const ChildRun logged = run_tool(tool, csv, sandbox.url(), log, continuing, true);
    ::unlink(log.c_str());
    const ChildRun check_fresh = run_tool(tool, csv, "", log, {"--check"});
    copy_log();
    const ChildRun check = run_tool(tool, csv, "", log, {"--check"}, true);
    line("run without a log", fresh, nullptr);
    line("run continuing the log", logged, &fresh);
    line("--check without a log", check_fresh, nullptr);
    line("--check over the log", check, &check_fresh);
  }
  ::unlink(log.c_str());
  ::unlink(pristine.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "update") {
    const std::string csv = "/tmp/upload_bench_update_" + std::to_string(::getpid()) + ".csv";
    const int status = update(argv[2], csv, 20);
    ::unlink(csv.c_str());
    return status;
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: upload_bench speed|memory|latency|jobs64|start|update MORV_UPLOAD CSV "
                 "[LATENCY_MS|SKUS]\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "speed") return speed(argv[2], argv[3]);
  if (mode == "memory") return memory(argv[2], argv[3]);
  if (mode == "latency") return latency(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 20);
  if (mode == "jobs64") return jobs64(argv[2], argv[3]);
  if (mode == "update") return update(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 20);
  if (mode == "start") return start(argv[2], argv[3], argc == 5 ? std::atol(argv[4]) : 1000000);
  std::fprintf(
      stderr, "usage: upload_bench speed|memory|latency|jobs64|start|update MORV_UPLOAD CSV ...\n");
  return 2;
}
