// Runs that look products up before they write, against the in-process sandbox.
//
// Usage: lookup_bench cpu     MORV_UPLOAD FOLDER [PRODUCTS]
//          PRODUCTS (10,000) existing products, every one changed in the file; at --jobs 64 and
//          --lookup each, the CPU of an update run, of its plan and of the undo of the update,
//          each against a bare libcurl multi loop with 64 in flight sending the same requests
//          (a lookup, then the PATCH and the extra content; a plan's lookups alone).
//        lookup_bench bare    lookups|writes [PRODUCTS]
//          the bare loop alone, to count it (callgrind --toggle-collect='*bare_lookup_loop*').
//        lookup_bench listing MORV_UPLOAD FOLDER [PRODUCTS [CHANGED [LATENCY_MS]]]
//          a catalogue of PRODUCTS (100,000) whose file holds every one, CHANGED (1,000) of them
//          changed: --existing update at --jobs 64 with --lookup each and --lookup auto, each
//          request LATENCY_MS (20) late; requests and time of each.
// FOLDER gets the files (the CSV, resume logs, journals) and is left as it is.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_run.h"
#include "sandbox.h"

namespace morv::bench {
namespace {

std::string sku_of(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "LKP-%06d", i);
  return text;
}

// What the service holds before an update.
nlohmann::ordered_json old_product(int i) {
  return {{"sku", sku_of(i)},
          {"name", "Chair " + std::to_string(i)},
          {"price", "10.00"},
          {"description", "Oak"},
          {"kiv_data", {{"custom", "old"}, {"link", {{"en", "page-en-old"}}}}}};
}

// The file: `changed` of `products` rows (the first ones) differ from the service.
void write_csv(const std::string& path, int products, int changed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "sku,name,price,description,kiv:custom,kiv:link:en\n";
  for (int i = 1; i <= products; ++i) {
    if (i <= changed) {
      out << sku_of(i) << ",Chair " << i << " (2027),12.50,\"Oak, oiled\",x-" << i << ",page-en-"
          << i << '\n';
    } else {
      out << sku_of(i) << ",Chair " << i << ",10.00,Oak,old,page-en-old\n";
    }
  }
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::size_t keep(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The least a client with 64 products in flight does for a run that looks each product up: one
// kept-alive easy handle a slot; each product's lookup, its id found by a plain search, then
// (when `write`) the PATCH of `patch(i)` and the extra content `kiv(i)`. Its thread's CPU.
// Not inlined, so a profiler can count it alone (callgrind --toggle-collect).
__attribute__((noinline)) double bare_lookup_loop(const morv::sandbox::Sandbox& sandbox,
                                                  int products, bool write) {
  const std::string base = sandbox.url() + "/api/v2/products/";
  std::vector<std::string> patches, kivs;
  for (int i = 1; write && i <= products; ++i) {
    patches.push_back(nlohmann::ordered_json{
        {"name", "Chair " + std::to_string(i) + " (2027)"},
        {"price", "12.50"},
        {"description",
         "Oak, oiled"}}.dump());
    kivs.push_back(nlohmann::ordered_json{{"custom", "x-" + std::to_string(i)},
                                          {"link", {{"en", "page-en-" + std::to_string(i)}}}}
                       .dump());
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers,
                              ("Authorization: Bearer " + morv::sandbox::Config{}.token).c_str());
  struct Slot {
    CURL* easy = nullptr;
    std::string body, url, id;
    int product = 0;
    int step = 0;  // 0 the lookup, 1 the PATCH, 2 the extra content
  };
  std::vector<Slot> slots(64);
  CURLM* multi = curl_multi_init();
  int next = 1, done = 0;
  const auto send = [&](Slot& slot) {
    slot.body.clear();
    const std::size_t at = static_cast<std::size_t>(slot.product - 1);
    if (slot.step == 0) {
      slot.url = base + "?sku=" + sku_of(slot.product);
      curl_easy_setopt(slot.easy, CURLOPT_HTTPGET, 1L);
    } else {
      const std::string& document = slot.step == 1 ? patches[at] : kivs[at];
      slot.url = base + slot.id + (slot.step == 1 ? "/" : "/kiv-data/");
      curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, document.c_str());
      curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(document.size()));
      curl_easy_setopt(slot.easy, CURLOPT_CUSTOMREQUEST, slot.step == 1 ? "PATCH" : nullptr);
    }
    curl_easy_setopt(slot.easy, CURLOPT_URL, slot.url.c_str());
    curl_multi_add_handle(multi, slot.easy);
  };
  const double started = thread_cpu_seconds();
  for (Slot& slot : slots) {
    slot.easy = curl_easy_init();
    curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.body);
    curl_easy_setopt(slot.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
    if (next <= products) {
      slot.product = next++;
      send(slot);
    }
  }
  while (done < products) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      if (message->data.result != CURLE_OK) std::abort();
      Slot* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
      curl_multi_remove_handle(multi, slot->easy);
      if (slot->step == 0 && write) {
        const std::size_t at = slot->body.find("\"id\":") + 5;
        slot->id = slot->body.substr(at, slot->body.find_first_not_of("0123456789", at) - at);
      }
      if (write && slot->step < 2) {
        ++slot->step;
        send(*slot);
        continue;
      }
      ++done;
      slot->step = 0;
      if (next <= products) {
        slot->product = next++;
        send(*slot);
      }
    }
    if (done < products) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  const double cpu = thread_cpu_seconds() - started;
  for (Slot& slot : slots) curl_easy_cleanup(slot.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return cpu;
}

// A sandbox holding the `products` products as they were before the update (or after it).
std::unique_ptr<morv::sandbox::Sandbox> seeded(int products, bool updated, int latency_ms = 0) {
  morv::sandbox::Config config;
  config.latency_ms = latency_ms;
  auto sandbox = std::make_unique<morv::sandbox::Sandbox>(config);
  for (int i = 1; i <= products; ++i) {
    nlohmann::ordered_json product = old_product(i);
    if (updated) {
      product["name"] = "Chair " + std::to_string(i) + " (2027)";
      product["price"] = "12.50";
      product["description"] = "Oak, oiled";
      product["kiv_data"] = {{"custom", "x-" + std::to_string(i)},
                             {"link", {{"en", "page-en-" + std::to_string(i)}}}};
    }
    sandbox->seed_product(product);
  }
  sandbox->start();
  return sandbox;
}

int fail(const char* what, const ChildRun& run) {
  std::fprintf(stderr, "%s ended with status %d\n", what, run.status);
  return 1;
}

int cpu(const std::string& tool, const std::string& folder, int products) {
  const std::string csv = folder + "/lookups.csv", log = csv + ".log";
  const std::string journal = log + ".journal";
  write_csv(csv, products, products);
  const std::vector<std::string> each = {"--jobs", "64", "--lookup", "each"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), each.begin(), each.end());
    return args;
  };
  std::printf("%d products, every one changed; --jobs 64 --lookup each; no latency\n", products);
  std::printf("%-8s %12s %12s %10s\n", "run", "bare CPU s", "tool CPU s", "tool/bare");
  const auto line = [&](const char* what, double bare, const ChildRun& run) {
    std::printf("%-8s %12.3f %12.3f %10.2f\n", what, bare, run.cpu_seconds, run.cpu_seconds / bare);
  };

  double bare = bare_lookup_loop(*seeded(products, false), products, false);
  ChildRun run = run_tool(tool, csv, seeded(products, false)->url(), log,
                          with({"--existing", "update", "--plan"}));
  if (run.status != 0) return fail("the plan", run);
  line("plan", bare, run);

  bare = bare_lookup_loop(*seeded(products, false), products, true);
  auto sandbox = seeded(products, false);
  ::unlink(journal.c_str());
  run = run_tool(tool, csv, sandbox->url(), log, with({"--existing", "update"}));
  if (run.status != 0) return fail("the update", run);
  line("update", bare, run);

  // The undo puts every product back: the same requests the other way.
  bare = bare_lookup_loop(*seeded(products, true), products, true);
  std::vector<std::string> undo = {tool,
                                   "--undo",
                                   journal,
                                   "--server",
                                   sandbox->url(),
                                   "--token",
                                   morv::sandbox::Config{}.token,
                                   "--yes"};
  undo.insert(undo.end(), each.begin(), each.end());
  run = run_args(undo);
  if (run.status != 0) return fail("the undo", run);
  line("undo", bare, run);
  std::printf("targets: update <= 1.3, plan <= 1.2\n");
  return 0;
}

int listing(const std::string& tool, const std::string& folder, int products, int changed,
            int latency_ms) {
  const std::string csv = folder + "/catalogue.csv", log = csv + ".log";
  write_csv(csv, products, changed);
  std::printf(
      "%d products in the catalogue and the file, %d changed; --jobs 64; %d ms a response\n",
      products, changed, latency_ms);
  std::printf("%-16s %9s %10s %10s %10s %8s\n", "lookup", "wall s", "CPU s", "requests", "GET",
              "PATCH");
  long requests_each = 0, requests_auto = 0;
  double wall_each = 0, wall_auto = 0;
  for (const char* lookup : {"each", "auto"}) {
    auto sandbox = seeded(products, false, latency_ms);
    ::unlink((log + ".journal").c_str());
    const ChildRun run = run_tool(tool, csv, sandbox->url(), log,
                                  {"--existing", "update", "--jobs", "64", "--lookup", lookup});
    if (run.status != 0) return fail(lookup, run);
    long gets = 0, patches = 0;
    const auto received = sandbox->requests();
    for (const auto& request : received) {
      gets += request.method == "GET";
      patches += request.method == "PATCH";
    }
    if (patches != changed) {
      std::fprintf(stderr, "--lookup %s sent %ld PATCH, not %d\n", lookup, patches, changed);
      return 1;
    }
    std::printf("%-16s %9.2f %10.3f %10zu %10ld %8ld\n", lookup, run.seconds, run.cpu_seconds,
                received.size(), gets, patches);
    (std::string(lookup) == "each" ? requests_each : requests_auto) =
        static_cast<long>(received.size());
    (std::string(lookup) == "each" ? wall_each : wall_auto) = run.seconds;
  }
  std::printf(
      "each / auto: %.1f x the requests, %.1f x the time (targets: >= 20 x fewer, faster)\n",
      static_cast<double>(requests_each) / static_cast<double>(requests_auto),
      wall_each / wall_auto);
  return 0;
}

}  // namespace
}  // namespace morv::bench

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto number = [&](int at, int otherwise) {
    return argc > at ? std::atoi(argv[at]) : otherwise;
  };
  if (mode == "cpu" && (argc == 4 || argc == 5)) {
    return morv::bench::cpu(argv[2], argv[3], number(4, 10000));
  }
  if (mode == "bare" && (argc == 3 || argc == 4)) {
    const int products = number(3, 10000);
    const bool writes = std::string(argv[2]) == "writes";
    morv::bench::bare_lookup_loop(*morv::bench::seeded(products, false), products, writes);
    return 0;
  }
  if (mode == "listing" && argc >= 4 && argc <= 7) {
    return morv::bench::listing(argv[2], argv[3], number(4, 100000), number(5, 1000),
                                number(6, 20));
  }
  std::fprintf(
      stderr,
      "usage: lookup_bench cpu MORV_UPLOAD FOLDER [PRODUCTS]\n"
      "       lookup_bench listing MORV_UPLOAD FOLDER [PRODUCTS [CHANGED [LATENCY_MS]]]\n");
  return 2;
}
