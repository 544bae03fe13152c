// The product driver against a scripted service: several products in flight, failures, pauses
// and stop requests, and the resume log after each.
#include "upload/product_driver.h"

#include <gtest/gtest.h>

#include "upload/test_driver.h"

namespace morv::upload {
namespace {

using namespace morv::upload::testing;

TEST(ProductDriver, OneJobIsStrictlySequential) {
  Fixture f(rows_of(3));
  f.post();
  EXPECT_EQ(f.paths(), (std::vector<std::string>{
                           "POST /api/v2/products/", "POST /api/v2/products/1/kiv-data/",
                           "POST /api/v2/products/", "POST /api/v2/products/2/kiv-data/",
                           "POST /api/v2/products/", "POST /api/v2/products/3/kiv-data/"}));
  EXPECT_EQ(f.client->peak_in_flight, 1u);
  EXPECT_EQ(f.driver->counts().created, 3u);
  EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1", "S2", "S3"]})");
}

// Answers come back newest first: each product still goes create -> record -> kiv, SKUs are
// recorded in the order their creates succeed, and every product under way stands in
// "unfinished" whenever the log is looked at.
TEST(ProductDriver, SeveralJobsRecordInCompletionOrder) {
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
  EXPECT_EQ(f.driver->counts().created, 9u);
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
TEST(ProductDriver, FailureLetsTheProductsInFlightFinish) {
  Fixture f(rows_of(8), 3);
  f.service.refuse["S2"] = 500;
  f.post();
  EXPECT_EQ(json::parse(f.log_bytes())["unfinished"], json::parse(R"({"S2": null})"))
      << "after a 500 nobody knows whether S2 was created";
  ASSERT_TRUE(f.driver->failure());
  EXPECT_EQ(*f.driver->failure(),
            "POST /api/v2/products/ failed with HTTP 500: {\"detail\":\"refused\"}");
  // S1 and S3 were in flight beside S2 and finish; nothing starts after S2's answer.
  json logged = json::parse(f.closed_log());
  EXPECT_EQ(logged["posted_skus"], json::array({"S1", "S3"}));
  EXPECT_EQ(f.service.kiv.size(), 2u);
  EXPECT_EQ(f.client->sent.size(), 5u);
}

// A 429 with Retry-After pauses everything: no request starts before the wait ends, and fewer
// go at once afterwards.
TEST(ProductDriver, RetryAfterPausesEveryConnection) {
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
  EXPECT_EQ(f.driver->counts().created, 6u);
  EXPECT_EQ(f.server->in_flight_limit(), 2u) << "halved once for the one wait";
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
TEST(ProductDriver, RateLimitStormIsWaitedOut) {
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
  EXPECT_EQ(f.driver->counts().created, 60u);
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
TEST(ProductDriver, FirstStopEndsARetryAfterWait) {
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
  EXPECT_TRUE(f.driver->interrupted());
  EXPECT_EQ(f.driver->counts().created, 1u);
  EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1"]})");
  EXPECT_EQ(f.client->sent.size(), 3u) << "S1, its kiv and S2's one refused create";
}

// A second Ctrl-C abandons what is in flight; its log entry stays for a continuing run.
TEST(ProductDriver, SecondStopAbandonsTheProductInFlight) {
  Fixture f(rows_of(3));
  f.client->hold = true;
  f.client->release(1);  // S1's create answers; its kiv then waits
  f.client->on_start = [&f](const HttpRequest& r) {
    if (r.url.find("/kiv-data/") == std::string::npos) return;
    f.io.interrupts.raise(130);
    f.io.interrupts.raise(130);
  };
  f.post();
  EXPECT_TRUE(f.driver->interrupted());
  EXPECT_EQ(f.client->abandoned, 1u);
  EXPECT_EQ(f.closed_log(),
            R"({"posted_skus": ["S1"], "unfinished": {"S1": 1}, "server": "http://svc"})");
  EXPECT_EQ(f.io.err.str(),
            "Stopping after the product in flight; press Ctrl-C again to stop now.\n");
}

// The first Ctrl-C is told at once; what is in flight may finish within the stop grace, and a
// request that never answers is abandoned when it has passed, its product left unfinished.
TEST(ProductDriver, FirstStopAbandonsAStalledRequestAfterTheGrace) {
  Fixture f(rows_of(2));
  f.client->hold = true;  // the service stops answering
  std::chrono::steady_clock::time_point stopped_at{};
  f.client->on_start = [&f, &stopped_at](const HttpRequest&) {
    if (f.io.interrupts.count() > 0) return;
    stopped_at = f.io.now;
    f.io.interrupts.raise(130);
  };
  f.post();
  EXPECT_TRUE(f.driver->interrupted());
  EXPECT_EQ(f.io.err.str(),
            "Stopping after the product in flight; press Ctrl-C again to stop now.\n");
  EXPECT_EQ(f.client->abandoned, 1u);
  EXPECT_GE(f.io.now - stopped_at, std::chrono::seconds(10));
  EXPECT_LT(f.io.now - stopped_at, std::chrono::seconds(11));
  // S1's create may have been made: its outcome is unknown; S2 was never sent.
  EXPECT_EQ(f.driver->counts().unknown, 1u);
  EXPECT_EQ(f.driver->counts().not_sent, 1u);
  EXPECT_EQ(f.closed_log(),
            R"({"posted_skus": [], "unfinished": {"S1": null}, "server": "http://svc"})");
}

}  // namespace
}  // namespace morv::upload
