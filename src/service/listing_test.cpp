// The catalogue's listing through the server client: pages followed to their end against the
// sandbox, a next page elsewhere refused, a lost or failing page asked for again, compressed
// answers, and an answer that does not page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_http_client.h"
#include "sandbox_fixture.h"
#include "service/morv_server.h"
#include "test_console.h"

namespace morv::service {
namespace {

using morv::testing::answer;
using morv::testing::FakeHttpClient;
using morv::testing::StartedSandbox;
using Kind = Answer::Kind;

Answer page(MorvServer& server, const std::string& next, std::size_t size = 1000) {
  const MorvServer::Tag tag = 3;
  server.start_page(tag, next, size);
  for (int round = 0; round < 100000; ++round) {
    server.start_queued();
    for (auto& [answered, got] : server.wait(std::chrono::milliseconds(100), -1)) {
      if (answered != tag) continue;
      return got.kind == Kind::page ? server.read_page(got) : got;
    }
  }
  ADD_FAILURE() << "no answer";
  return {};
}

TEST(Listing, PagesFollowedToTheirEndCompressed) {
  sandbox::Config config;
  config.page_size_max = 4;
  StartedSandbox service(config);
  for (int i = 1; i <= 10; ++i) {
    service.sandbox().seed_product({{"sku", "P" + std::to_string(i)}, {"price", i}});
  }
  morv::testing::TestConsole io;
  MorvServer server(service.url(), io.console);
  server.uat_login(sandbox::Config{}.token);
  std::vector<std::string> skus;
  std::string next;
  int pages = 0;
  do {
    Answer got = page(server, next);
    ASSERT_EQ(got.kind, Kind::page) << got.message;
    ASSERT_TRUE(got.page);
    EXPECT_TRUE(got.page->pages);
    EXPECT_EQ(got.page->count, 10u);
    for (const ProductState& product : got.page->products) {
      skus.push_back(product.members["sku"]);
    }
    next = got.page->next.value_or("");
    ++pages;
  } while (!next.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(skus.size(), 10u);
  EXPECT_EQ(skus.back(), "P10");
  // Only listing requests ask for a compressed answer, and they got one.
  for (const auto& request : service.sandbox().requests()) {
    const bool listing = request.target.find("page_size") != std::string::npos;
    EXPECT_EQ(request.headers.count("accept-encoding") != 0, listing) << request.target;
  }
}

// What a page may answer, through canned answers: a next page elsewhere is not followed, an
// answer that does not page is the only page, a 503 or a lost answer is asked for again.
TEST(Listing, JudgedPages) {
  const std::string base = "http://svc";
  struct Case {
    const char* what;
    std::deque<HttpResult> answers;
    Kind kind;
    std::size_t requests;
    std::string message;
  } cases[] = {
      {"a next page on another host",
       {answer(200, R"({"count":2,"next":"http://other/api/v2/products/?cursor=1","results":[]})")},
       Kind::refused,
       1,
       "GET /api/v2/products/?page_size=1000 failed: HTTP 200 with a next page on another "
       "service (http://other/api/v2/products/?cursor=1), which is not followed: "
       R"({"count":2,"next":"http://other/api/v2/products/?cursor=1","results":[]})"},
      {"a next page over https",
       {answer(200, R"({"next":"https://svc/x","results":[]})")},
       Kind::refused,
       1,
       ""},
      {"no next member: the whole list",
       {answer(200, R"({"count":1,"results":[{"id":1,"sku":"A"},{"id":2},"x"]})")},
       Kind::page,
       1,
       ""},
      {"a 503, then the page",
       {answer(503, "{}"), answer(200, R"({"count":0,"next":null,"results":[]})")},
       Kind::page,
       2,
       ""},
      {"lost four times", {HttpResult{}}, Kind::no_answer, 4, ""},
      {"a 500 is not asked for again", {answer(500, "{}")}, Kind::refused, 1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    morv::testing::TestConsole io;
    auto fake = std::make_unique<FakeHttpClient>(c.answers);
    fake->clock = &io.now;
    FakeHttpClient* client = fake.get();
    MorvServer server(base, io.console, {}, std::move(fake));
    Answer got = page(server, "");
    EXPECT_EQ(got.kind, c.kind) << got.message;
    EXPECT_EQ(client->sent.size(), c.requests);
    if (!c.message.empty()) {
      EXPECT_EQ(got.message, c.message);
    }
    if (got.kind == Kind::page) {
      EXPECT_EQ(got.page->pages, std::string(c.what) != "no next member: the whole list");
    }
    if (std::string(c.what) == "no next member: the whole list") {
      EXPECT_EQ(got.page->products.size(), 1u);
      EXPECT_EQ(got.page->unusable, 2u);
    }
  }
  // A next page of another origin is never sent.
  morv::testing::TestConsole io;
  MorvServer server(base, io.console, {},
                    std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(200, "{}")}));
  EXPECT_THROW(server.start_page(1, "http://elsewhere/api/v2/products/?cursor=2"),
               std::invalid_argument);
}

}  // namespace
}  // namespace morv::service
