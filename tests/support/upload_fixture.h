#pragma once

#include <string>
#include <vector>

#include "sandbox_fixture.h"
#include "scratch.h"
#include "subprocess.h"
#include "tool.h"

namespace morv::testing {

inline const std::string TOKEN = "demo-token-0123456789";
// One input file in a scratch folder and a sandbox of its own; runs of the built binary over
// them, and what the sandbox received.
struct Upload {
  explicit Upload(const std::string& csv_bytes, morv::sandbox::Config config = {},
                  const std::string& name = "items.csv")
      : service(std::move(config)) {
    // The log path is the input path with a suffix added, so "items.csv" gives "items.csv.log".
    csv = dir.write(name, csv_bytes);
    log = csv + ".log";
  }

  // `extra` follows the fixed arguments.
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{csv, "--server", service.url(), "--token", TOKEN};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // `answers` is the tool's whole stdin, which is then closed.
  RunResult run(const std::string& answers = "", std::vector<std::string> extra = {}) {
    return run_program(TOOL, args(std::move(extra)), answers, "", {{"NO_COLOR", "1"}});
  }

  // Products an earlier run created on this service, as a log that lists them says.
  void on_service(const std::vector<std::string>& skus) {
    for (const auto& sku : skus) service.sandbox().seed_product({{"sku", sku}, {"name", "n"}});
  }

  // Product-creation requests received so far.
  std::vector<morv::sandbox::ReceivedRequest> creates() { return only("/api/v2/products/"); }
  std::vector<morv::sandbox::ReceivedRequest> kivs() {
    std::vector<morv::sandbox::ReceivedRequest> r;
    for (const auto& q : service.sandbox().requests()) {
      // Matches part of the path, whereas only() compares all of it: a POST to
      // "/api/v2/products/7/kiv-data/" counts here but not in creates().
      if (q.method == "POST" && q.path.find("/kiv-data/") != std::string::npos) r.push_back(q);
    }
    return r;
  }
  std::vector<morv::sandbox::ReceivedRequest> only(const std::string& path) {
    std::vector<morv::sandbox::ReceivedRequest> r;
    for (const auto& q : service.sandbox().requests()) {
      if (q.method == "POST" && q.path == path) r.push_back(q);
    }
    return r;
  }

  // Members are destroyed in reverse order, so the sandbox goes before the folder.
  ScopedTempDir dir;
  StartedSandbox service;
  std::string csv, log;
};

}  // namespace morv::testing
