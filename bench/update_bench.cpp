// The update benchmark of upload_bench: --existing update over 2,000 changed products at
// --jobs 1 and 64 against a service that answers late, checked on the sandbox; then the same
// file again, unchanged.
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "sandbox.h"

namespace morv::bench {
namespace {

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
}  // namespace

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
    // One lookup a row, as these figures always measured (the listing is lookup_bench's).
    const std::vector<std::string> args = {"--existing", "update",   "--jobs",
                                           jobs,         "--lookup", "each"};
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

}  // namespace morv::bench
