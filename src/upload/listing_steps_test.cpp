// The listing on the product driver against scripted pages: the next page asked for on a quick
// look at a page, before its products are handed on; a page asked for on a hint its page's reading
// does not bear out taken back unread; and no page asked for once the run stops or fails, beyond
// the one already on its way.
#include "upload/listing_steps.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_http_client.h"
#include "service/json_view.h"
#include "test_console.h"

namespace morv::upload {
namespace {

using morv::testing::answer;
using morv::testing::FakeHttpClient;
using service::HttpRequest;

const std::string FIRST = "http://svc/api/v2/products/?page_size=1000";
const std::string SECOND = "http://svc/api/v2/products/?page_size=1000&cursor=2";
const std::string THIRD = "http://svc/api/v2/products/?page_size=1000&cursor=3";
const std::string ELSEWHERE = "http://svc/api/v2/products/?page_size=1000&cursor=wrong";

// The listing read through a driver from pages scripted by URL; what it asked for and took.
struct Listing {
  explicit Listing(std::map<std::string, std::string> bodies) : pages(std::move(bodies)) {
    auto fake = std::make_unique<FakeHttpClient>([this](const HttpRequest& request) {
      auto found = pages.find(request.url);
      return found == pages.end() ? answer(404, R"({"detail":"Not found."})")
                                  : answer(200, found->second);
    });
    fake->clock = &io.now;
    client = fake.get();
    server = std::make_unique<service::MorvServer>("http://svc", io.console,
                                                   service::MorvServer::Options{}, std::move(fake));
    driver = std::make_unique<ProductDriver>(*server, io.console, io.interrupts, nullptr, settings);
  }

  // Reads the listing to its end (or the run's); `also` sees each product after it is taken.
  void read(const std::function<void(const service::ProductState&)>& also = {}) {
    listing = std::make_unique<ListingSteps>(*driver, [&](service::ProductState product) {
      taken.push_back(product.members["sku"]);
      sent_by_then.push_back(client->sent.size());
      if (also) also(product);
    });
    bool started = false;
    driver->drive([&](Product& next) {
      if (started) return false;
      started = true;
      next = listing->first_page();
      return true;
    });
  }
  // Reads the listing to its end with each product shown rather than taken; what it showed, as
  // shown() writes it.
  void see() {
    listing = std::make_unique<ListingSteps>(
        *driver, ListingSteps::See([&](const service::ListedProduct& product) {
          taken.push_back(
              shown(product.id, product.members.json_text(), product.kiv_data.json_text()));
        }));
    listing->read_all();
  }
  // The same when taken.
  void take() {
    listing = std::make_unique<ListingSteps>(*driver, [&](service::ProductState product) {
      taken.push_back(shown(product.id, service::json_text(product.members),
                            service::json_text(product.kiv_data)));
    });
    listing->read_all();
  }
  static std::string shown(const service::ProductId& id, const std::string& members,
                           const std::string& kiv) {
    return (id.is_number() ? "#" : "$") + id.str() + " " + members + " " + kiv;
  }
  std::vector<std::string> asked() const {
    std::vector<std::string> urls;
    for (const HttpRequest& request : client->sent) urls.push_back(request.url);
    return urls;
  }

  morv::testing::TestConsole io;
  UploadSettings settings;
  std::map<std::string, std::string> pages;
  FakeHttpClient* client = nullptr;
  std::unique_ptr<service::MorvServer> server;
  std::unique_ptr<ProductDriver> driver;
  std::unique_ptr<ListingSteps> listing;
  std::vector<std::string> taken;
  std::vector<std::size_t> sent_by_then;  // requests sent when each product was taken
};

TEST(ListingSteps, NextPageAskedForOnAQuickLook) {
  const std::string last = R"({"count":3,"next":null,"results":[{"id":3,"sku":"C"}]})";
  const std::string wrong = R"({"count":3,"next":null,"results":[{"id":9,"sku":"W"}]})";
  struct Case {
    const char* what;
    std::string first;
    std::vector<std::string> asked;
    std::size_t abandoned;
    std::vector<std::string> taken;
    std::size_t sent_at_first;  // requests sent when the first product was taken
    std::string failure;
  } cases[] = {
      {"next before the results",
       R"({"count":3,"next":")" + SECOND + R"(","results":[{"id":1,"sku":"A"}]})",
       {FIRST, SECOND, THIRD},
       0,
       {"A", "B", "C"},
       2,
       ""},
      {"next after the results",
       R"({"count":3,"results":[{"id":1,"sku":"A","n":{"next":"x"}}],"next":")" + SECOND + R"("})",
       {FIRST, SECOND, THIRD},
       0,
       {"A", "B", "C"},
       2,
       ""},
      // The quick look takes the first, the reading the last: the first is taken back unread.
      {"next given twice",
       R"({"next":")" + ELSEWHERE + R"(","results":[{"id":1,"sku":"A"}],"next":")" + SECOND +
           R"("})",
       {FIRST, ELSEWHERE, SECOND, THIRD},
       1,
       {"A", "B", "C"},
       2,
       ""},
      {"next in a text and in a product, none in the page",
       R"({"results":[{"id":1,"sku":"A","note":"\",\"next\":\")" + SECOND +
           R"(\"","link":{"next":")" + SECOND + R"("}}],"next":null})",
       {FIRST},
       0,
       {"A"},
       1,
       ""},
      {"a next the quick look does not read (escaped)",
       R"({"next":"http:\/\/svc\/api\/v2\/products\/?page_size=1000&cursor=2","results":[)"
       R"({"id":1,"sku":"A"}]})",
       {FIRST, SECOND, THIRD},
       0,
       {"A", "B", "C"},
       1,
       ""},
      {"a body that goes wrong after its next",
       R"({"next":")" + SECOND + R"(","results":[{"id":1,"sku":"A"},]})",
       {FIRST, SECOND},
       1,
       {},
       0,
       "GET /api/v2/products/?page_size=1000 failed: HTTP 200 with a body that is not a JSON "
       "object: {\"next\":\"" +
           SECOND + "\",\"results\":[{\"id\":1,\"sku\":\"A\"},]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listing listing(
        {{FIRST, c.first},
         {SECOND, R"({"count":3,"next":")" + THIRD + R"(","results":[{"id":2,"sku":"B"}]})"},
         {THIRD, last},
         {ELSEWHERE, wrong}});
    listing.read();
    EXPECT_EQ(listing.asked(), c.asked);
    EXPECT_EQ(listing.client->abandoned, c.abandoned);
    EXPECT_EQ(listing.taken, c.taken);
    if (!c.taken.empty()) {
      EXPECT_EQ(listing.sent_by_then.front(), c.sent_at_first);
    }
    EXPECT_EQ(listing.driver->failure().value_or(""), c.failure);
    EXPECT_EQ(listing.listing->finished(), c.failure.empty());
    if (c.taken.size() == 3) {
      EXPECT_TRUE(listing.listing->complete());
      EXPECT_EQ(listing.listing->pages(), 3u);
    }
  }
}

// Products shown where their page's reading holds them are those taken: the same products, the
// same members, the same counts, whether simdjson reads a page (a name given twice, results
// without an id or a SKU, a product on two pages) or leaves it to nlohmann (an integer -0).
TEST(ListingSteps, ProductsShownAsTaken) {
  const std::map<std::string, std::string> pages = {
      {FIRST, R"({"count":6,"next":")" + SECOND +
                  R"(","results":[{"id":1,"sku":"A","name":"a","kiv_data":{"k":1}},)"
                  R"({"id":2,"sku":"B","name":"x","price":1.5,"name":"b","kiv_data":{"k":2},)"
                  R"("kiv_data":null},{"sku":"no id"},7,{"id":"","sku":"E"}]})"},
      {SECOND, R"({"count":6,"next":")" + THIRD +
                   R"(","results":[{"id":2,"sku":"B","name":"again"},{"id":"t3","sku":"C",)"
                   R"("dims":{"w":1,"w":2},"zero":-0}]})"},
      {THIRD, R"({"count":6,"next":null,"results":[{"id":4,"sku":"D","tags":["x"]},)"
              R"({"id":5,"sku":5}]})"},
  };
  Listing taken(pages);
  taken.take();
  Listing seen(pages);
  seen.see();
  EXPECT_EQ(seen.taken, taken.taken);
  EXPECT_EQ(seen.taken.size(), 4u);
  EXPECT_EQ(seen.asked(), taken.asked());
  EXPECT_EQ(seen.listing->duplicates(), 1u);
  EXPECT_EQ(seen.listing->unusable(), 4u);
  EXPECT_EQ(taken.listing->unusable(), 4u);
  EXPECT_EQ(seen.listing->findings(), taken.listing->findings());
  EXPECT_EQ(seen.listing->complete(), taken.listing->complete());
}

// A stop request, or a failure of the run, while the next page is on its way: that page comes
// and is read, and no page is asked for after it.
TEST(ListingSteps, NothingAskedForAfterAStopBeyondThePageOnItsWay) {
  const std::map<std::string, std::string> pages = {
      {FIRST, R"({"count":3,"next":")" + SECOND + R"(","results":[{"id":1,"sku":"A"}]})"},
      {SECOND, R"({"count":3,"next":")" + THIRD + R"(","results":[{"id":2,"sku":"B"}]})"},
      {THIRD, R"({"count":3,"next":null,"results":[{"id":3,"sku":"C"}]})"},
  };
  {
    SCOPED_TRACE("a stop request as the second page is asked for");
    Listing listing(pages);
    listing.client->on_start = [&](const HttpRequest& request) {
      if (request.url == SECOND) listing.io.interrupts.raise(130);
    };
    listing.read();
    EXPECT_EQ(listing.asked(), (std::vector<std::string>{FIRST, SECOND}));
    EXPECT_EQ(listing.taken, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(listing.driver->interrupted());
    EXPECT_FALSE(listing.listing->finished());
    EXPECT_EQ(listing.io.err.str(),
              "Stopping after the page of the listing in flight; press Ctrl-C again to stop "
              "now.\n");
  }
  {
    SCOPED_TRACE("a failure while the second page is on its way");
    Listing listing(pages);
    listing.read([&](const service::ProductState& product) {
      if (product.members["sku"] != "A") return;
      Product row;
      row.counted = false;
      listing.driver->fail_later(row, 500, "PATCH /api/v2/products/1/ failed with HTTP 500");
    });
    EXPECT_EQ(listing.asked(), (std::vector<std::string>{FIRST, SECOND}));
    EXPECT_EQ(listing.taken, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(listing.driver->failure(), "PATCH /api/v2/products/1/ failed with HTTP 500");
    EXPECT_FALSE(listing.listing->finished());
  }
}

}  // namespace
}  // namespace morv::upload
