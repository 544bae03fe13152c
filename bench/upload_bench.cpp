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
  double cpu_seconds;  // user + system
};

// Runs the tool to its end with no stdin and its output discarded; wait4 gives its peak RSS.
// `log` empty: the arguments are taken as they are (no server, token or log added), and no log
// is removed first.
ChildRun run_tool(const std::string& tool, const std::string& csv, const std::string& url,
                  const std::string& log, const std::vector<std::string>& extra = {},
                  bool keep_log = false) {
  std::vector<std::string> args{tool, csv};
  if (!url.empty()) {
    args.insert(args.end(), {"--server", url, "--token", morv::sandbox::Config{}.token});
  }
  args.insert(args.end(), {"--logfile", log});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!keep_log) ::unlink(log.c_str());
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
      "peak RSS                 %8.1f MB  (%.2f x file; target < 1.5 x file + 32 MB = %.1f MB)\n",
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

// The update run: products the service already holds, every one changed in the file.
constexpr int UPDATE_PRODUCTS = 2000;

std::string update_sku(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "UPD-%05d", i);
  return text;
}

// What the service holds before the run: each member and the extra content differ from the file.
nlohmann::ordered_json old_product(int i) {
  return {{"sku", update_sku(i)},
          {"name", "Chair " + std::to_string(i)},
          {"price", "10.00"},
          {"description", "Oak"},
          {"kiv_data", {{"custom", "old"}, {"link", {{"en", "page-en-old"}}}}}};
}

// What the file says, as the service should hold it after the run.
nlohmann::json new_members(int i) {
  return {{"sku", update_sku(i)},
          {"name", "Chair " + std::to_string(i) + " (2027)"},
          {"price", "12.50"},
          {"description", "Oak, oiled"}};
}
nlohmann::json new_kiv(int i) {
  return {{"custom", "x-" + std::to_string(i)}, {"link", {{"en", "page-en-" + std::to_string(i)}}}};
}

void write_update_csv(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "sku,name,price,description,kiv:custom,kiv:link:en\n";
  for (int i = 1; i <= UPDATE_PRODUCTS; ++i) {
    const nlohmann::json members = new_members(i), kiv = new_kiv(i);
    out << update_sku(i) << ',' << members["name"].get<std::string>() << ",12.50,\"Oak, oiled\","
        << kiv["custom"].get<std::string>() << ',' << kiv["link"]["en"].get<std::string>() << '\n';
  }
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// The requests the sandbox received from `from` on, by kind.
struct Tally {
  std::size_t all = 0, lookups = 0, patches = 0, kivs = 0, creates = 0, other = 0;
  // From the first PATCH's arrival to the next write's: the first update goes alone.
  double first_update_alone_ms = 0;
};

Tally tally(const morv::sandbox::Sandbox& sandbox, std::size_t from) {
  const auto requests = sandbox.requests();
  Tally t;
  std::optional<Clock::time_point> first_patch;
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& r = requests[i];
    const bool kiv =
        r.path.size() > 10 && r.path.compare(r.path.size() - 10, 10, "/kiv-data/") == 0;
    const bool write = r.method == "PATCH" || r.method == "POST" || r.method == "DELETE";
    if (first_patch && write && t.first_update_alone_ms == 0) {
      t.first_update_alone_ms =
          std::chrono::duration<double, std::milli>(r.received_at - *first_patch).count();
    }
    if (!first_patch && r.method == "PATCH") first_patch = r.received_at;
    ++t.all;
    if (r.method == "GET" && r.target.find("?sku=") != std::string::npos) {
      ++t.lookups;
    } else if (r.method == "PATCH") {
      ++t.patches;
    } else if (r.method == "POST" && kiv) {
      ++t.kivs;
    } else if (r.method == "POST" && r.path == "/api/v2/products/") {
      ++t.creates;
    } else {
      ++t.other;
    }
  }
  return t;
}

// Products whose members and extra content are the file's, out of UPDATE_PRODUCTS; the first
// one that differs is shown.
int products_updated(const morv::sandbox::Sandbox& sandbox) {
  std::map<std::string, nlohmann::json> by_sku;
  for (auto& product : sandbox.products()) by_sku[product["sku"].get<std::string>()] = product;
  int updated = 0;
  for (int i = 1; i <= UPDATE_PRODUCTS; ++i) {
    auto found = by_sku.find(update_sku(i));
    bool same = found != by_sku.end() && found->second["kiv_data"] == new_kiv(i);
    const nlohmann::json members = new_members(i);
    for (const auto& [key, value] : members.items()) {
      same = same && found->second[key] == value;
    }
    if (same) {
      ++updated;
    } else if (updated + 1 == i) {
      std::fprintf(stderr, "%s holds %s\n", update_sku(i).c_str(),
                   found == by_sku.end() ? "nothing" : found->second.dump().c_str());
    }
  }
  return updated;
}

std::size_t count_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

void print_run(const char* jobs, const char* what, const ChildRun& run, const Tally& t) {
  std::printf(
      "--jobs %-3s %-9s %8.2f s  %5zu requests (%zu lookups, %zu PATCH, %zu kiv, %zu create, %zu "
      "other)  %.1f ms a request  %.2f s CPU\n",
      jobs, what, run.seconds, t.all, t.lookups, t.patches, t.kivs, t.creates, t.other,
      run.seconds / static_cast<double>(t.all) * 1e3, run.cpu_seconds);
}

// `--existing update` on 2,000 products that all differ (a lookup, a PATCH and the extra content
// each), then the same file again (a lookup each), against a service `latency_ms` late.
int update(const std::string& tool, const std::string& csv, int latency_ms) {
  write_update_csv(csv);
  const std::string log = csv + ".bench.log", journal = log + ".journal";
  std::printf(
      "%d products, each changed (name, price, description, extra content); sandbox "
      "latency %d ms\n",
      UPDATE_PRODUCTS, latency_ms);
  // The tool takes SSL_CERT_FILE as --cacert, which changes what each request costs it.
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  std::printf("SSL_CERT_FILE %s\n", ca_file != nullptr ? ca_file : "not set");
  double one_job = 0;
  bool ok = true;
  for (const char* jobs : {"1", "64"}) {
    morv::sandbox::Config config;
    config.latency_ms = latency_ms;
    morv::sandbox::Sandbox sandbox(config);
    for (int i = 1; i <= UPDATE_PRODUCTS; ++i) sandbox.seed_product(old_product(i));
    sandbox.start();
    ::unlink(journal.c_str());
    const std::vector<std::string> args = {"--existing", "update", "--jobs", jobs};
    const ChildRun run = run_tool(tool, csv, sandbox.url(), log, args);
    const Tally changed = tally(sandbox, 0);
    const int peak = sandbox.peak_in_flight();
    const int updated = products_updated(sandbox);
    const std::size_t journal_lines = count_lines(journal);
    print_run(jobs, "update", run, changed);
    if (one_job == 0) one_job = run.seconds;
    std::printf(
        "           %.1f x --jobs 1; peak in flight %d; %d/%d products hold the file's "
        "values; journal %zu lines; the first update went alone for %.1f ms\n",
        one_job / run.seconds, peak, updated, UPDATE_PRODUCTS, journal_lines,
        changed.first_update_alone_ms);
    const std::size_t n = UPDATE_PRODUCTS;
    if (run.status != 0 || updated != UPDATE_PRODUCTS || changed.lookups != n ||
        changed.patches != n || changed.kivs != n || changed.creates != 0) {
      std::fprintf(stderr, "the update run failed: status %d\n", run.status);
      ok = false;
      break;
    }

    // The same file again: everything already holds its values.
    const std::size_t before = sandbox.requests().size();
    const long patched = sandbox.updates();
    const ChildRun again = run_tool(tool, csv, sandbox.url(), log, args);
    const Tally unchanged = tally(sandbox, before);
    print_run(jobs, "unchanged", again, unchanged);
    if (again.status != 0 || unchanged.lookups != n || unchanged.patches != 0 ||
        unchanged.kivs != 0 || unchanged.creates != 0 || sandbox.updates() != patched ||
        products_updated(sandbox) != UPDATE_PRODUCTS) {
      std::fprintf(stderr, "the unchanged run failed or wrote: status %d\n", again.status);
      ok = false;
      break;
    }
  }
  ::unlink(log.c_str());
  ::unlink(journal.c_str());
  if (!ok) return 1;
  std::printf("target: --jobs 64 >= 30 x --jobs 1\n");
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
