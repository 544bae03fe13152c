// The product loop against a scripted service: several products in flight, failures, pauses and
// stop requests, and the resume log after each.
#include "upload/upload_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fake_http_client.h"
#include "records/log_format.h"
#include "scratch.h"
#include "test_console.h"

namespace morv::upload {
namespace {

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
// duplicates, `refuse` gets a status per SKU; extra content is accepted.
struct Service {
  std::set<std::string> existing;
  std::map<std::string, long> refuse;   // SKU -> status of its create
  std::map<std::string, json> created;  // SKU -> product
  std::map<std::string, json> kiv;      // id -> document
  std::vector<std::string> creation_order;

  HttpResult operator()(const HttpRequest& request) {
    const std::string products = "http://svc/api/v2/products/";
    if (request.method == "GET") {
      const std::string sku = request.url.substr(request.url.find("?sku=") + 5);
      json results = json::array();
      if (created.count(sku)) results.push_back(created[sku]);
      return answer(200, json{{"count", results.size()}, {"results", results}}.dump());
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

// One upload's surroundings: console, log, rows and the server over the fake client.
struct Fixture {
  explicit Fixture(std::vector<std::vector<std::string>> rows, std::size_t jobs = 1,
                   ordered_json log_data = records::fresh_log())
      : header({"sku", "name", "kiv:custom"}) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      csv_input::Record record;
      for (const auto& field : rows[i]) record.fields.emplace_back(field);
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

  // A loop over the current server, log and report.
  void make_loop(bool keep_going = false) {
    settings.keep_going = keep_going;
    loop = std::make_unique<UploadLoop>(*server, log.get(), io.console, io.interrupts, header, plan,
                                        input, report.get(), settings);
  }

  // Puts `fake` (on the simulated clock) behind a new server with `options`, and a loop over it.
  void serve(std::unique_ptr<FakeHttpClient> fake, MorvServer::Options options = {}) {
    fake->clock = &io.now;
    client = fake.get();
    server = std::make_unique<MorvServer>("http://svc", io.console, options, std::move(fake));
    make_loop();
  }

  void post() {
    base::Progress progress(io.console, "Posting", order.size());
    loop->post(store, order, progress);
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
  RowStore store;
  std::vector<std::size_t> order;
  FakeHttpClient* client = nullptr;
  UploadSettings settings;
  std::unique_ptr<MorvServer> server;
  std::unique_ptr<records::ResumeLog> log;
  std::unique_ptr<Report> report;
  std::unique_ptr<UploadLoop> loop;
};

std::vector<std::vector<std::string>> rows_of(int count) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= count; ++i) {
    rows.push_back({"S" + std::to_string(i), "Item " + std::to_string(i), "x" + std::to_string(i)});
  }
  return rows;
}

TEST(UploadLoop, OneJobIsStrictlySequential) {
  Fixture f(rows_of(3));
  f.post();
  EXPECT_EQ(f.paths(), (std::vector<std::string>{
                           "POST /api/v2/products/", "POST /api/v2/products/1/kiv-data/",
                           "POST /api/v2/products/", "POST /api/v2/products/2/kiv-data/",
                           "POST /api/v2/products/", "POST /api/v2/products/3/kiv-data/"}));
  EXPECT_EQ(f.client->peak_in_flight, 1u);
  EXPECT_EQ(f.loop->counts().created, 3u);
  EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1", "S2", "S3"]})");
}

// Answers come back newest first: each product still goes create -> record -> kiv, SKUs are
// recorded in the order their creates succeed, and every product under way stands in
// "unfinished" whenever the log is looked at.
TEST(UploadLoop, SeveralJobsRecordInCompletionOrder) {
  Fixture f(rows_of(9), 4);
  f.client->newest_first = true;
  std::set<std::string> under_way;    // create sent, kiv not yet answered
  std::vector<std::string> answered;  // creates, in the order their answers came
  f.client->before_delivery = [&](const HttpRequest& request) {
    json logged = json::parse(f.log_bytes());  // parses at every step
    for (const auto& sku : under_way) {
      EXPECT_TRUE(logged.contains("unfinished") && logged["unfinished"].contains(sku)) << sku;
    }
    if (request.url.find("/kiv-data/") != std::string::npos) {
      for (const auto& [sku, product] : f.service.created) {
        if (request.url.find("/" + std::to_string(product["id"].get<int>()) + "/") !=
            std::string::npos) {
          under_way.erase(sku);
        }
      }
    } else {
      answered.push_back(json::parse(request.body)["sku"].get<std::string>());
    }
  };
  // A create is under way from the moment it is sent.
  f.client->on_start = [&](const HttpRequest& request) {
    if (request.url.find("/kiv-data/") == std::string::npos) {
      under_way.insert(json::parse(request.body)["sku"].get<std::string>());
    }
  };
  f.post();
  EXPECT_EQ(f.client->peak_in_flight, 4u);
  EXPECT_EQ(f.loop->counts().created, 9u);
  json logged = json::parse(f.log_bytes());
  EXPECT_FALSE(logged.contains("unfinished"));
  EXPECT_EQ(logged["posted_skus"], json(answered));
  EXPECT_NE(answered.front(), "S1") << "the answers did overtake each other";
  for (const auto& [sku, product] : f.service.created) {
    EXPECT_EQ(f.service.kiv[std::to_string(product["id"].get<int>())]["custom"],
              "x" + sku.substr(1));
  }
}

// A failure that ends the run: nothing new starts, what is in flight finishes and is recorded,
// and the failure is kept for the end.
TEST(UploadLoop, FailureLetsTheProductsInFlightFinish) {
  Fixture f(rows_of(8), 3);
  f.service.refuse["S2"] = 500;
  f.post();
  EXPECT_EQ(json::parse(f.log_bytes())["unfinished"], json::parse(R"({"S2": null})"))
      << "after a 500 nobody knows whether S2 was created";
  ASSERT_TRUE(f.loop->failure());
  EXPECT_EQ(*f.loop->failure(),
            "POST /api/v2/products/ failed with HTTP 500: {\"detail\":\"refused\"}");
  // S1 and S3 were in flight beside S2 and finish; nothing starts after S2's answer.
  json logged = json::parse(f.closed_log());
  EXPECT_EQ(logged["posted_skus"], json::array({"S1", "S3"}));
  EXPECT_EQ(f.service.kiv.size(), 2u);
  EXPECT_EQ(f.client->sent.size(), 5u);
}

// A 429 with Retry-After pauses everything: no request starts before the wait ends, and fewer
// go at once afterwards.
TEST(UploadLoop, RetryAfterPausesEveryConnection) {
  Fixture f(rows_of(6), 4);
  int throttled = 0;
  auto plain = [&f](const HttpRequest& r) { return f.service(r); };
  std::optional<std::chrono::steady_clock::time_point> refused_at;
  std::vector<std::chrono::steady_clock::time_point> starts;
  auto fake = std::make_unique<FakeHttpClient>([&](const HttpRequest& r) {
    starts.push_back(f.io.now);
    if (r.url.find("kiv") == std::string::npos && throttled++ == 1) {
      return answer(429, "{}", "1");
    }
    return plain(r);
  });
  fake->before_delivery = [&](const HttpRequest&) {
    if (throttled >= 2 && !refused_at) refused_at = f.io.now;
  };
  MorvServer::Options options;
  options.jobs = 4;
  f.serve(std::move(fake), options);
  f.post();
  EXPECT_EQ(f.loop->counts().created, 6u);
  EXPECT_EQ(f.server->pool().limit(), 2u) << "halved once for the one wait";
  // Every request started after the refusal waited for the pause (one second) to end.
  ASSERT_TRUE(refused_at);
  std::size_t after = 0;
  for (auto at : starts) {
    if (at <= *refused_at) continue;
    ++after;
    EXPECT_GE(at - *refused_at, std::chrono::seconds(1));
  }
  EXPECT_GT(after, 0u);
  EXPECT_EQ(json::parse(f.closed_log())["posted_skus"].size(), 6u);
}

// A long storm: the service takes 4 at once and refuses the rest with Retry-After: 1. Sixteen
// jobs still create everything; no request starts while a pause is on, and none runs out of
// resends.
TEST(UploadLoop, RateLimitStormIsWaitedOut) {
  Fixture f(rows_of(60), 16);
  struct Start {
    std::chrono::steady_clock::time_point at;
    bool refused;
  };
  std::vector<Start> starts;
  std::map<std::string, int> sent_of;  // request -> times sent
  auto fake = std::make_unique<FakeHttpClient>([&](const HttpRequest& r) {
    ++sent_of[r.url + r.body];
    const bool refused = f.client->in_flight() >= 4;
    starts.push_back({f.io.now, refused});
    if (refused) return answer(429, "{}", "1");
    return f.service(r);
  });
  MorvServer::Options options;
  options.jobs = 16;
  f.serve(std::move(fake), options);
  f.post();
  EXPECT_EQ(f.loop->counts().created, 60u);
  EXPECT_EQ(f.service.kiv.size(), 60u);
  EXPECT_EQ(json::parse(f.closed_log())["posted_skus"].size(), 60u);
  std::size_t refusals = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (!starts[i].refused) continue;
    ++refusals;
    // What starts later, in another round of the loop, waits for the second to pass.
    for (std::size_t j = i + 1; j < starts.size(); ++j) {
      if (starts[j].at == starts[i].at) continue;
      EXPECT_GE(starts[j].at - starts[i].at, std::chrono::seconds(1)) << j << " after " << i;
    }
  }
  EXPECT_GT(refusals, 0u);
  for (const auto& [request, times] : sent_of) EXPECT_LE(times, 6) << request;
}

// The first Ctrl-C ends a Retry-After wait at once: the refused create was not processed, so
// nothing is left unfinished for it; the products already created stay recorded.
TEST(UploadLoop, FirstStopEndsARetryAfterWait) {
  Fixture f(rows_of(3));
  auto fake = std::make_unique<FakeHttpClient>([&f](const HttpRequest& r) {
    if (r.body.find("\"S2\"") != std::string::npos) return answer(429, "{}", "3600");
    return f.service(r);
  });
  MorvServer::Options options;
  options.max_retry_wait = std::chrono::seconds(3600);
  f.serve(std::move(fake), options);
  f.client->before_delivery = [&f](const HttpRequest& r) {
    if (r.body.find("\"S2\"") != std::string::npos) f.io.interrupts.raise(130);
  };
  const auto started = f.io.now;
  f.post();
  EXPECT_LT(f.io.now - started, std::chrono::seconds(2)) << "the wait ended at the stop request";
  EXPECT_TRUE(f.loop->interrupted());
  EXPECT_EQ(f.loop->counts().created, 1u);
  EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1"]})");
  EXPECT_EQ(f.client->sent.size(), 3u) << "S1, its kiv and S2's one refused create";
}

// A second Ctrl-C abandons what is in flight; its log entry stays for a continuing run.
TEST(UploadLoop, SecondStopAbandonsTheProductInFlight) {
  Fixture f(rows_of(3));
  f.client->hold = true;
  f.client->release(1);  // S1's create answers; its kiv then waits
  f.client->before_delivery = [&f](const HttpRequest&) {
    f.io.interrupts.raise(130);
    f.io.interrupts.raise(130);
  };
  f.post();
  EXPECT_TRUE(f.loop->interrupted());
  EXPECT_EQ(f.client->abandoned, 1u);
  EXPECT_EQ(f.closed_log(),
            R"({"posted_skus": ["S1"], "unfinished": {"S1": 1}, "server": "http://svc"})");
  EXPECT_EQ(f.io.err.str(),
            "Stopping after the product in flight; press Ctrl-C again to stop now.\n");
}

// The first Ctrl-C is told at once; what is in flight may finish within the stop grace, and a
// request that never answers is abandoned when it has passed, its product left unfinished.
TEST(UploadLoop, FirstStopAbandonsAStalledRequestAfterTheGrace) {
  Fixture f(rows_of(2));
  f.client->hold = true;  // the service stops answering
  std::chrono::steady_clock::time_point stopped_at{};
  f.client->on_start = [&f, &stopped_at](const HttpRequest&) {
    if (f.io.interrupts.count() > 0) return;
    stopped_at = f.io.now;
    f.io.interrupts.raise(130);
  };
  f.post();
  EXPECT_TRUE(f.loop->interrupted());
  EXPECT_EQ(f.io.err.str(),
            "Stopping after the product in flight; press Ctrl-C again to stop now.\n");
  EXPECT_EQ(f.client->abandoned, 1u);
  EXPECT_GE(f.io.now - stopped_at, std::chrono::seconds(10));
  EXPECT_LT(f.io.now - stopped_at, std::chrono::seconds(11));
  EXPECT_EQ(f.loop->counts().not_sent, 2u);
  EXPECT_EQ(f.closed_log(),
            R"({"posted_skus": [], "unfinished": {"S1": null}, "server": "http://svc"})");
}

// A continuing run finishes what the log holds as unfinished: extra content by id, and a
// product whose create answer was lost, looked up and claimed only when it is provably ours.
TEST(UploadLoop, RecoveryFinishesUnfinishedProducts) {
  Fixture f(rows_of(4), 1,
            ordered_json::parse(R"({"posted_skus": ["S1"], "unfinished": )"
                                R"({"S1": 1, "S2": null, "S3": null, "S9": null}})"));
  f.service.created["S1"] = {{"id", 1}, {"sku", "S1"}, {"name", "Item 1"}};
  f.service.created["S2"] = {{"id", 2}, {"sku", "S2"}, {"name", "Item 2"}};
  f.service.created["S3"] = {{"id", 3}, {"sku", "S3"}, {"name", "somebody else's"}};
  std::map<std::string, std::size_t> row_of = {{"S1", 0}, {"S2", 1}, {"S3", 2}};
  auto taken = f.loop->recover(f.store, row_of, [](std::string_view sku) { return sku == "S1"; });
  EXPECT_EQ(taken, (std::unordered_set<std::string>{"S1", "S2"}));
  EXPECT_EQ(f.loop->counts().recovered, 2u);
  EXPECT_EQ(f.service.kiv["1"]["custom"], "x1");
  EXPECT_EQ(f.service.kiv["2"]["custom"], "x2");
  EXPECT_EQ(f.service.kiv.count("3"), 0u) << "never attached to a product not shown to be ours";
  // S3 is not shown to be ours: it stays until its row is posted again. S9's row is gone: it
  // stays, and the run says so.
  EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1", "S2"], "unfinished": {"S3": null, "S9": )"
                            R"(null}, "server": "http://svc"})");
  EXPECT_EQ(f.io.err.str(),
            "The product with SKU S9 may have been created by an earlier run, but "
            "its row is no longer in items.csv; its entry stays in the resume "
            "log.\n");
}

// A create of unknown outcome that its lookup does not find may still be carried out (a slow
// service): its entry stays until the row's new create has an answer, so a run stopped before
// that, or whose create waits out a Retry-After, leaves it for the next run to look again.
TEST(UploadLoop, UnfoundUnknownCreateStaysUnfinishedUntilItsRowIsSentAgain) {
  const auto unknown_s2 = ordered_json::parse(R"({"posted_skus": [], "unfinished": {"S2": null}})");
  const std::map<std::string, std::size_t> row_of = {{"S2", 1}};
  const auto no_log = [](std::string_view) { return false; };
  const std::string kept =
      R"({"posted_skus": ["S1"], "unfinished": {"S2": null}, "server": "http://svc"})";
  {
    SCOPED_TRACE("stopped before the row is posted");
    Fixture f(rows_of(3), 1, unknown_s2);
    EXPECT_TRUE(f.loop->recover(f.store, row_of, no_log).empty());
    f.client->before_delivery = [&f](const HttpRequest& r) {
      if (r.body.find("\"S1\"") != std::string::npos) f.io.interrupts.raise(130);
    };
    f.post();
    EXPECT_TRUE(f.loop->interrupted());
    EXPECT_EQ(f.closed_log(), kept);
  }
  {
    SCOPED_TRACE("its create dropped while the service asks to wait");
    Fixture f(rows_of(3), 1, unknown_s2);
    auto fake = std::make_unique<FakeHttpClient>([&f](const HttpRequest& r) {
      if (r.body.find("\"S2\"") != std::string::npos) return answer(429, "{}", "3600");
      return f.service(r);
    });
    MorvServer::Options options;
    options.max_retry_wait = std::chrono::seconds(3600);
    f.serve(std::move(fake), options);
    EXPECT_TRUE(f.loop->recover(f.store, row_of, no_log).empty());
    f.client->before_delivery = [&f](const HttpRequest& r) {
      if (r.body.find("\"S2\"") != std::string::npos) f.io.interrupts.raise(130);
    };
    f.post();
    EXPECT_EQ(f.closed_log(), kept);
  }
  {
    SCOPED_TRACE("sent again and created");
    Fixture f(rows_of(2), 1, unknown_s2);
    EXPECT_TRUE(f.loop->recover(f.store, row_of, no_log).empty());
    f.post();
    EXPECT_EQ(f.loop->counts().created, 2u);
    EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1", "S2"]})");
  }
}

// A create of unknown outcome that the service committed only after the recovery's lookup (a
// slow service) meets the duplicate refusal: it is looked up again and claimed, not reported as
// existing; a known create refused as a duplicate is reported as existing, as always.
TEST(UploadLoop, DuplicateOfAnUnknownCreateIsClaimed) {
  Fixture f(rows_of(3), 1,
            ordered_json::parse(R"({"posted_skus": [], "unfinished": {"S2": null}})"));
  f.service.existing = {"S3"};
  int lookups = 0;
  auto fake = std::make_unique<FakeHttpClient>([&](const HttpRequest& r) {
    if (r.method == "GET" && ++lookups == 1) {
      // The earlier run's create of S2 is carried out just after this lookup.
      HttpResult none = f.service(r);
      f.service.created["S2"] = {{"id", 9}, {"sku", "S2"}, {"name", "Item 2"}};
      return none;
    }
    return f.service(r);
  });
  f.serve(std::move(fake));
  std::map<std::string, std::size_t> row_of = {{"S2", 1}};
  auto taken = f.loop->recover(f.store, row_of, [](std::string_view) { return false; });
  EXPECT_TRUE(taken.empty()) << "not shown to be ours yet";
  f.post();
  EXPECT_EQ(f.loop->counts().created, 1u);    // S1
  EXPECT_EQ(f.loop->counts().recovered, 1u);  // S2, claimed
  EXPECT_EQ(f.loop->counts().skipped, 1u);    // S3
  EXPECT_EQ(f.service.kiv["9"]["custom"], "x2");
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1", "S2"]})");
  EXPECT_EQ(f.io.err.str(), "SKU S3 already exists on the system, skipping.\n");
}

}  // namespace
}  // namespace morv::upload
