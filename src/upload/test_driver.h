#pragma once

// The product driver's surroundings for the tests of its step sets: a small scripted service
// behind the fake HTTP client, a resume log, rows, and a driver with the step sets of the run
// the settings choose.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "fake_http_client.h"
#include "records/log_format.h"
#include "records/resume_log.h"
#include "scratch.h"
#include "test_console.h"
#include "upload/create_steps.h"
#include "upload/product_driver.h"
#include "upload/row_feed.h"
#include "upload/update_steps.h"

namespace morv::upload::testing {

using morv::testing::answer;
using morv::testing::FakeHttpClient;
using morv::testing::read_file;
using morv::testing::ScopedTempDir;
using morv::testing::TestConsole;
using nlohmann::ordered_json;
using service::HttpRequest;
using service::HttpResult;
using service::MorvServer;
using json = nlohmann::ordered_json;

// A small service behind the fake client: creates get ids from 1, SKUs in `existing` are
// duplicates, `refuse` gets a status per SKU; extra content is accepted. Lookups find what was
// created (with its extra content); an update or a deletion of a product by id is carried out,
// or answered with `refuse_write`'s status for its SKU; `refuse_lookup` answers a lookup so.
struct Service {
  std::set<std::string> existing;
  std::map<std::string, long> refuse;         // SKU -> status of its create
  std::map<std::string, long> refuse_write;   // SKU -> status of a PATCH or DELETE
  std::map<std::string, long> refuse_lookup;  // SKU -> status of a lookup
  std::map<std::string, json> created;        // SKU -> product
  std::map<std::string, json> kiv;            // id -> document
  std::vector<std::string> creation_order;

  // The SKU of the product with `id`, or "".
  std::string sku_of_id(const std::string& id) const {
    for (const auto& [sku, product] : created) {
      if (product["id"].dump() == id) return sku;
    }
    return "";
  }

  HttpResult operator()(const HttpRequest& request) {
    const std::string products = "http://svc/api/v2/products/";
    if (request.method == "GET") {
      const std::string sku = request.url.substr(request.url.find("?sku=") + 5);
      if (refuse_lookup.count(sku)) return answer(refuse_lookup[sku], R"({"detail":"no"})");
      json results = json::array();
      if (created.count(sku)) {
        json product = created[sku];
        const std::string id = product["id"].dump();
        product["kiv_data"] = kiv.count(id) ? kiv[id] : json(nullptr);
        results.push_back(product);
      }
      return answer(200, json{{"count", results.size()}, {"results", results}}.dump());
    }
    if (request.method == "PATCH" || request.method == "DELETE") {
      const std::string id =
          request.url.substr(products.size(), request.url.size() - products.size() - 1);
      const std::string sku = sku_of_id(id);
      if (refuse_write.count(sku)) return answer(refuse_write[sku], R"({"price":["bad"]})");
      if (sku.empty()) return answer(404, R"({"detail":"Not found."})");
      if (request.method == "DELETE") {
        created.erase(sku);
        return answer(204, "");
      }
      const json members = json::parse(request.body);
      for (auto it = members.begin(); it != members.end(); ++it) created[sku][it.key()] = *it;
      return answer(200, created[sku].dump());
    }
    if (request.url == products) {
      json body = json::parse(request.body);
      const std::string sku = body["sku"];
      if (refuse.count(sku)) return answer(refuse[sku], R"({"detail":"refused"})");
      if (existing.count(sku) || created.count(sku)) {
        return answer(400, R"({"sku":["SKU must be unique within this company."]})");
      }
      body["id"] = created.size() + 1;
      created[sku] = body;
      creation_order.push_back(sku);
      return answer(201, body.dump());
    }
    const std::string id =
        request.url.substr(products.size(), request.url.find("/kiv-data/") - products.size());
    kiv[id] = json::parse(request.body);
    return answer(201, "{}");
  }
};

// The record of `fields` as a file writes it: a value holding a delimiter, a quote or a line
// break quoted, its quotes doubled.
inline std::string csv_line(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    const std::string& field = fields[i];
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
      line += field;
      continue;
    }
    line += '"';
    for (char c : field) line += c == '"' ? std::string("\"\"") : std::string(1, c);
    line += '"';
  }
  return line + "\n";
}

// One upload's surroundings: console, log, rows and the server over the fake client.
struct Fixture {
  explicit Fixture(std::vector<std::vector<std::string>> rows, std::size_t jobs = 1,
                   ordered_json log_data = records::fresh_log())
      : header({"sku", "name", "kiv:custom"}) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      csv_input::Record record;
      for (const auto& field : rows[i]) record.fields.emplace_back(field);
      const std::string line = csv_line(rows[i]);
      record.bytes = line;
      record.row_number = i + 1;
      store.add(record);
      order.push_back(i);
    }
    auto fake =
        std::make_unique<FakeHttpClient>([this](const HttpRequest& r) { return service(r); });
    client = fake.get();
    client->clock = &io.now;
    MorvServer::Options options;
    options.jobs = jobs;
    options.max_retry_wait = std::chrono::seconds(1);
    server = std::make_unique<MorvServer>("http://svc", io.console, options, std::move(fake));
    log = std::make_unique<records::ResumeLog>(dir.file("items.csv.log"), log_data, "http://svc",
                                               io.screen);
    make_loop();
  }

  // A driver over the current server, log and report, with the step sets of the run the
  // settings choose.
  void make_loop(bool keep_going = false) {
    settings.keep_going = keep_going;
    std::optional<JournalTarget> journal;
    const bool update = settings.existing == ExistingRows::update;
    if (update) journal = JournalTarget{journal_path(), dir.file("items.csv.log")};
    look_up.reset();
    create.reset();
    driver = std::make_unique<ProductDriver>(*server, io.console, io.interrupts, report.get(),
                                             settings, journal);
    if (!settings.plan) create = std::make_unique<CreateSteps>(*driver, *log, input, update);
    if (update || settings.plan) {
      look_up = std::make_unique<UpdateSteps>(*driver, create.get(), plan);
    }
  }
  // An update run (or its plan) from here on; the service holds S1..S`count` as "Old N".
  void update_run(int count, bool keep_going = false, bool as_plan = false) {
    for (int i = 1; i <= count; ++i) {
      const std::string sku = "S" + std::to_string(i);
      service.created[sku] = {{"id", i}, {"sku", sku}, {"name", "Old " + std::to_string(i)}};
    }
    settings.existing = ExistingRows::update;
    settings.plan = as_plan;
    make_loop(keep_going);
  }
  std::string journal_path() const { return dir.file("items.csv.log.journal"); }

  // Puts `fake` (on the simulated clock) behind a new server with `options`, and a loop over it.
  void serve(std::unique_ptr<FakeHttpClient> fake, MorvServer::Options options = {}) {
    fake->clock = &io.now;
    client = fake.get();
    server = std::make_unique<MorvServer>("http://svc", io.console, options, std::move(fake));
    make_loop();
  }

  void post() {
    base::Progress progress(io.console, "Posting", order.size());
    feed.post(
        *driver, order,
        [this](Product& product) {
          if (look_up) {
            look_up->start(product);
          } else {
            create->start(product);
          }
        },
        progress);
  }
  // Recovery of what the log holds as unfinished; `logged`: the SKUs its "posted_skus" holds.
  std::unordered_set<std::string> recover(const std::map<std::string, std::size_t>& row_of,
                                          std::set<std::string> logged = {}) {
    return create->recover(feed, row_of, [&logged](std::string_view sku) {
      return logged.count(std::string(sku)) != 0;
    });
  }
  std::string log_bytes() { return read_file(dir.file("items.csv.log")); }
  // The file once the log is closed (its padding cut).
  std::string closed_log() {
    log->close();
    return log_bytes();
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> sent;
    for (const auto& r : client->sent) sent.push_back(r.method + " " + r.url.substr(10));
    return sent;
  }

  ScopedTempDir dir;
  TestConsole io;
  Service service;
  csv_input::Header header;
  csv_input::ColumnPlan plan{header};
  std::string input = "items.csv";
  RowStore store{0};
  RowOrder order;
  FakeHttpClient* client = nullptr;
  UploadSettings settings;
  std::unique_ptr<MorvServer> server;
  std::unique_ptr<records::ResumeLog> log;
  std::unique_ptr<Report> report;
  RowFeed feed{store, header, plan};
  std::unique_ptr<ProductDriver> driver;
  std::unique_ptr<CreateSteps> create;
  std::unique_ptr<UpdateSteps> look_up;
};

inline std::vector<std::vector<std::string>> rows_of(int count) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= count; ++i) {
    rows.push_back({"S" + std::to_string(i), "Item " + std::to_string(i), "x" + std::to_string(i)});
  }
  return rows;
}

}  // namespace morv::upload::testing
