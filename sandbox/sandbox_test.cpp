// The sandbox service spoken to over plain HTTP: the contract's endpoints, refusals and faults.
#include "sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "sandbox_fixture.h"
#include "scratch.h"
#include "subprocess.h"

namespace morv::sandbox {
namespace {

using morv::testing::StartedSandbox;

const std::string TOKEN = Config{}.token;

struct Exchange {
  int status = -1;  // -1: no answer
  std::string body;
};

// One request on a connection of its own; `path` goes out as written (already encoded).
Exchange send(const std::string& url, const std::string& method, const std::string& path,
              const std::string& body = "", const std::string& token = TOKEN) {
  httplib::Client client(url);
  client.set_url_encode(false);
  // A held request may wait for dozens of others to arrive.
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto result = method == "GET"      ? client.Get(path.c_str(), headers)
                : method == "PATCH"  ? client.Patch(path.c_str(), headers, body, "application/json")
                : method == "DELETE" ? client.Delete(path.c_str(), headers)
                                     : client.Post(path.c_str(), headers, body, "application/json");
  if (!result) return {};
  return {result->status, result->body};
}

// The lookup's answer for one SKU (written as it goes out, already percent-encoded).
std::string lookup(const std::string& url, const std::string& sku) {
  return send(url, "GET", "/api/v2/products/?sku=" + sku).body;
}

TEST(SandboxApi, AnswersAndRefusals) {
  Config config;
  config.existing_skus = {"OLD-1"};
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  struct Case {
    const char* what;
    std::string method, path, body, token;
    int status;
    std::string answer;
  } cases[] = {
      {"login", "POST", "/api/v2/auth/login/", R"({"email":"demo@example.com","password":"demo"})",
       "", 200, R"({"token":"sandbox-session-1"})"},
      {"wrong password", "POST", "/api/v2/auth/login/",
       R"({"email":"demo@example.com","password":"nope"})", "", 401,
       R"({"detail":"Unable to log in with provided credentials."})"},
      {"login without password", "POST", "/api/v2/auth/login/", R"({"email":"demo@example.com"})",
       "", 400, R"({"password":["This field is required."]})"},
      {"me with the token", "GET", "/api/v2/auth/me/", "", TOKEN, 200,
       R"({"email":"demo@example.com"})"},
      {"me with a session", "GET", "/api/v2/auth/me/", "", "sandbox-session-1", 200,
       R"({"email":"demo@example.com"})"},
      {"no credentials", "POST", products, R"({"sku":"A","name":"n"})", "", 401,
       R"({"detail":"Authentication credentials were not provided."})"},
      {"unknown token", "GET", products, "", "guess", 401, R"({"detail":"Invalid token."})"},
      {"create", "POST", products, R"({"sku":"A","name":"Chair","colour":null})", TOKEN, 201,
       R"({"id":2,"sku":"A","name":"Chair","colour":null,"kiv_data":null})"},
      {"duplicate", "POST", products, R"({"sku":"A","name":"Again"})", TOKEN, 400,
       R"({"sku":["SKU must be unique within this company."]})"},
      {"existing SKU", "POST", products, R"({"sku":"OLD-1","name":"x"})", TOKEN, 400,
       R"({"sku":["SKU must be unique within this company."]})"},
      {"SKUs compared exactly", "POST", products, R"({"sku":"a","name":"lower"})", TOKEN, 201,
       R"({"id":3,"sku":"a","name":"lower","kiv_data":null})"},
      {"malformed JSON", "POST", products, R"({"sku":)", TOKEN, 400,
       R"({"detail":"JSON parse error: the body is not valid JSON."})"},
      {"not an object", "POST", products, R"(["A"])", TOKEN, 400,
       R"({"detail":"Invalid data: expected a JSON object."})"},
      {"SKU not a text", "POST", products, R"({"sku":7,"name":"n"})", TOKEN, 400,
       R"({"sku":["This field must be a non-empty text."]})"},
      {"kiv", "POST", products + "2/kiv-data/", R"({"kiv_custom":{"en":"x"}})", TOKEN, 201,
       R"({"id":2,"kiv_data":{"kiv_custom":{"en":"x"}}})"},
      {"kiv for no product", "POST", products + "99/kiv-data/", "{}", TOKEN, 404,
       R"({"detail":"Not found."})"},
      {"unknown path", "GET", "/api/v1/", "", TOKEN, 404, R"({"detail":"Not found."})"},
      {"body over 1 MiB", "POST", products, std::string(1024 * 1024 + 1, ' '), TOKEN, 413,
       R"({"detail":"Request body too large."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange answer = send(service.url(), c.method, c.path, c.body, c.token);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(
      send(service.url(), "GET", products).body,
      R"({"count":3,"results":[{"id":1,"sku":"OLD-1","kiv_data":null},)"
      R"({"id":2,"sku":"A","name":"Chair","colour":null,"kiv_data":{"kiv_custom":{"en":"x"}}},)"
      R"({"id":3,"sku":"a","name":"lower","kiv_data":null}]})");
  EXPECT_EQ(service.sandbox().requests().size(), std::size(cases) + 1);
  EXPECT_EQ(service.sandbox().requests()[0].path, "/api/v2/auth/login/");
}

TEST(SandboxApi, ListingFilteredBySku) {
  Config config;
  config.existing_skus = {"OLD-1"};
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  for (const char* sku : {"A", "a", "A B ü", "A+B"}) {
    nlohmann::ordered_json product = {{"sku", sku}, {"name", "n"}};
    ASSERT_EQ(send(service.url(), "POST", products, product.dump()).status, 201);
  }
  const std::string none = R"({"count":0,"results":[]})";
  struct Case {
    const char* what;
    std::string query, answer;
  } cases[] = {
      {"exact match only", "?sku=A",
       R"({"count":1,"results":[{"id":2,"sku":"A","name":"n","kiv_data":null}]})"},
      {"SKU with spaces and non-ASCII", "?sku=A%20B%20%C3%BC",
       R"({"count":1,"results":[{"id":4,"sku":"A B ü","name":"n","kiv_data":null}]})"},
      {"encoded plus", "?sku=A%2BB",
       R"({"count":1,"results":[{"id":5,"sku":"A+B","name":"n","kiv_data":null}]})"},
      {"existing SKU", "?sku=OLD-1",
       R"({"count":1,"results":[{"id":1,"sku":"OLD-1","kiv_data":null}]})"},
      {"SKU not present", "?sku=B", none},
      {"prefix is not a match", "?sku=OLD", none},
      {"empty SKU", "?sku=", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange answer = send(service.url(), "GET", products + c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(service.sandbox().requests().back().path, products);
    EXPECT_EQ(service.sandbox().requests().back().target, products + c.query);
  }
  EXPECT_EQ(send(service.url(), "GET", products + "?sku=A", "", "").status, 401);
  EXPECT_EQ(nlohmann::json::parse(send(service.url(), "GET", products).body)["count"], 5);
}

TEST(SandboxApi, UpdatesAndDeletes) {
  Config config;
  config.existing_skus = {"OLD-1"};
  config.numeric_members = {"price"};
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  const std::string chair = products + "2/";
  const std::string not_found = R"({"detail":"Not found."})";
  const std::string unchangeable_sku = R"({"sku":["The SKU of a product cannot be changed."]})";
  const std::string not_a_text = R"({"name":["This field must be a non-empty text."]})";
  struct Case {
    const char* what;
    std::string method, path, body, token;
    int status;
    std::string answer;
  } cases[] = {
      {"create", "POST", products, R"({"sku":"A","name":"Chair","price":"129.00","colour":"red"})",
       TOKEN, 201,
       R"({"id":2,"sku":"A","name":"Chair","price":129.0,"colour":"red","kiv_data":null})"},
      {"members sent change, the others stay", "PATCH", chair,
       R"({"name":"Armchair","price":"99.5"})", TOKEN, 200,
       R"({"id":2,"sku":"A","name":"Armchair","price":99.5,"colour":"red","kiv_data":null})"},
      {"a new member goes after the others", "PATCH", chair, R"({"width":"40","colour":null})",
       TOKEN, 200,
       R"({"id":2,"sku":"A","name":"Armchair","price":99.5,"colour":null,"width":"40",)"
       R"("kiv_data":null})"},
      {"the SKU restated", "PATCH", chair, R"({"sku":"A"})", TOKEN, 200,
       R"({"id":2,"sku":"A","name":"Armchair","price":99.5,"colour":null,"width":"40",)"
       R"("kiv_data":null})"},
      {"a new SKU", "PATCH", chair, R"({"sku":"B","name":"x"})", TOKEN, 400, unchangeable_sku},
      {"another product's SKU", "PATCH", chair, R"({"sku":"OLD-1"})", TOKEN, 400, unchangeable_sku},
      {"SKU not a text", "PATCH", chair, R"({"sku":7})", TOKEN, 400,
       R"({"sku":["This field must be a non-empty text."]})"},
      {"empty name", "PATCH", chair, R"({"name":""})", TOKEN, 400, not_a_text},
      {"null name", "PATCH", chair, R"({"name":null})", TOKEN, 400, not_a_text},
      {"name not a text", "PATCH", chair, R"({"name":["x"]})", TOKEN, 400, not_a_text},
      {"id", "PATCH", chair, R"({"id":2})", TOKEN, 400,
       R"({"id":["This field cannot be changed."]})"},
      {"extra content", "PATCH", chair, R"({"kiv_data":{}})", TOKEN, 400,
       R"({"kiv_data":["Extra content is changed through its own endpoint."]})"},
      {"not a number: nothing applied", "PATCH", chair, R"({"name":"Sofa","price":"12,50"})", TOKEN,
       400, R"({"price":["A valid number is required."]})"},
      {"every error at once", "PATCH", chair, R"({"price":"x","name":"","id":1})", TOKEN, 400,
       R"({"name":["This field must be a non-empty text."],)"
       R"("price":["A valid number is required."],"id":["This field cannot be changed."]})"},
      {"malformed JSON", "PATCH", chair, R"({"name":)", TOKEN, 400,
       R"({"detail":"JSON parse error: the body is not valid JSON."})"},
      {"not an object", "PATCH", chair, R"(["name"])", TOKEN, 400,
       R"({"detail":"Invalid data: expected a JSON object."})"},
      {"unknown id before the body", "PATCH", products + "99/", R"({"name":""})", TOKEN, 404,
       not_found},
      {"id not in plain decimal", "PATCH", products + "02/", "{}", TOKEN, 404, not_found},
      {"id not a number", "PATCH", products + "A/", "{}", TOKEN, 404, not_found},
      {"PATCH without credentials", "PATCH", chair, R"({"name":"n"})", "", 401,
       R"({"detail":"Authentication credentials were not provided."})"},
      {"kiv", "POST", chair + "kiv-data/", R"({"kiv_custom":{"en":"x"}})", TOKEN, 201,
       R"({"id":2,"kiv_data":{"kiv_custom":{"en":"x"}}})"},
      {"the answer carries the extra content", "PATCH", chair, "{}", TOKEN, 200,
       R"({"id":2,"sku":"A","name":"Armchair","price":99.5,"colour":null,"width":"40",)"
       R"("kiv_data":{"kiv_custom":{"en":"x"}}})"},
      {"DELETE without credentials", "DELETE", products + "1/", "", "", 401,
       R"({"detail":"Authentication credentials were not provided."})"},
      {"delete", "DELETE", products + "1/", "", TOKEN, 204, ""},
      {"delete again", "DELETE", products + "1/", "", TOKEN, 404, not_found},
      {"update the deleted one", "PATCH", products + "1/", "{}", TOKEN, 404, not_found},
      {"kiv for the deleted one", "POST", products + "1/kiv-data/", "{}", TOKEN, 404, not_found},
      {"the deleted one is not looked up", "GET", products + "?sku=OLD-1", "", TOKEN, 200,
       R"({"count":0,"results":[]})"},
      {"its SKU is free, its id is not given again", "POST", products,
       R"({"sku":"OLD-1","name":"Back"})", TOKEN, 201,
       R"({"id":3,"sku":"OLD-1","name":"Back","kiv_data":null})"},
      {"delete the last one", "DELETE", products + "3/", "", TOKEN, 204, ""},
      {"ids still never repeat", "POST", products, R"({"sku":"C","name":"n"})", TOKEN, 201,
       R"({"id":4,"sku":"C","name":"n","kiv_data":null})"},
      {"delete with no id", "DELETE", products, "", TOKEN, 404, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange answer = send(service.url(), c.method, c.path, c.body, c.token);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  // Creation order, whatever was deleted in between.
  EXPECT_EQ(send(service.url(), "GET", products).body,
            R"({"count":2,"results":[{"id":2,"sku":"A","name":"Armchair","price":99.5,)"
            R"("colour":null,"width":"40","kiv_data":{"kiv_custom":{"en":"x"}}},)"
            R"({"id":4,"sku":"C","name":"n","kiv_data":null}]})");
  EXPECT_EQ(service.sandbox().updates(), 4);
  EXPECT_EQ(service.sandbox().count_requests("PATCH"), 21u);
  EXPECT_EQ(service.sandbox().count_requests("DELETE"), 5u);
}

// A member held as a number: what a create or a PATCH sends, and what is answered.
TEST(SandboxApi, NumericMembers) {
  Config config;
  config.numeric_members = {"price", "weight"};
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  const std::string refused = R"({"price":["A valid number is required."]})";
  struct Case {
    std::string sent;      // the JSON value of "price"
    std::string answered;  // its JSON value as answered, or the 400's body
  } cases[] = {
      {R"("129.00")", "129.0"},
      {R"("129")", "129"},
      {R"("0")", "0"},
      {R"("-0.50")", "-0.5"},
      {R"("0.125")", "0.125"},
      {"7", "7"},  // numbers and null as sent
      {"7.25", "7.25"},
      {"null", "null"},
      {R"("")", refused},
      {R"("012")", refused},
      {R"("1.")", refused},
      {R"(".5")", refused},
      {R"("+1")", refused},
      {R"("-")", refused},
      {R"("-01")", refused},
      {R"("1.2.3")", refused},
      {R"("1)" + std::string(400, '0') + R"(")", refused},  // beyond a double
      {R"("1e3")", refused},
      {R"(" 1")", refused},
      {R"("12,50")", refused},
      {R"("abc")", refused},
      {"true", refused},
      {R"({"amount":1})", refused},
  };
  int created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const bool accepted = c.answered != refused;
    const std::string id = std::to_string(created + 1);
    Exchange answer = send(service.url(), "POST", products,
                           R"({"sku":"S)" + id + R"(","name":"n","price":)" + c.sent + "}");
    EXPECT_EQ(answer.status, accepted ? 201 : 400);
    if (accepted) {
      ++created;
      EXPECT_EQ(answer.body, R"({"id":)" + id + R"(,"sku":"S)" + id + R"(","name":"n","price":)" +
                                 c.answered + R"(,"kiv_data":null})");
    } else {
      EXPECT_EQ(answer.body, c.answered);
    }
    // A PATCH of the first product judges and converts the same way, or changes nothing.
    Exchange patched =
        send(service.url(), "PATCH", products + "1/", std::string(R"({"price":)") + c.sent + "}");
    EXPECT_EQ(patched.status, accepted ? 200 : 400);
    EXPECT_EQ(patched.body, accepted ? R"({"id":1,"sku":"S1","name":"n","price":)" + c.answered +
                                           R"(,"kiv_data":null})"
                                     : refused);
  }
  // Every numeric member is judged; members not listed are kept as sent.
  Exchange both = send(service.url(), "POST", products,
                       R"({"sku":"X","name":"n","price":"x","weight":"y","size":"12"})");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(
      both.body,
      R"({"price":["A valid number is required."],"weight":["A valid number is required."]})");
  EXPECT_EQ(send(service.url(), "POST", products, R"({"sku":"Y","name":"n","size":"12"})").body,
            R"({"id":9,"sku":"Y","name":"n","size":"12","kiv_data":null})");
}

// With trim_texts, texts are stored without the spaces and tabs at either end (not line breaks,
// not the SKU), on a create and on a PATCH.
TEST(SandboxApi, TrimmedTexts) {
  Config config;
  config.trim_texts = true;
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  EXPECT_EQ(send(service.url(), "POST", products,
                 R"({"sku":"A ","name":" \tChair \t","note":"x\n","blank":"  ","n":5})")
                .body,
            R"({"id":1,"sku":"A ","name":"Chair","note":"x\n","blank":"","n":5,"kiv_data":null})");
  EXPECT_EQ(send(service.url(), "PATCH", products + "1/", R"({"name":"Lamp  "})").body,
            R"({"id":1,"sku":"A ","name":"Lamp","note":"x\n","blank":"","n":5,"kiv_data":null})");
}

// The lookup answers each product's members as the service holds them and its extra content
// (null when none was attached); the test hooks change products behind the client's back.
TEST(SandboxApi, LookupShowsMembersAndExtraContentAsChangedBehindTheClient) {
  Config config;
  config.existing_skus = {"OLD-1"};
  StartedSandbox service(config);
  Sandbox& sandbox = service.sandbox();
  EXPECT_EQ(
      sandbox.seed_product(nlohmann::ordered_json::parse(
          R"({"sku":"A","name":"Chair","price":129.0,"kiv_data":{"kiv_custom":{"en":"x"}}})")),
      2);
  EXPECT_EQ(sandbox.seed_product({{"sku", "B"}, {"name", "Table"}}), 3);
  EXPECT_EQ(lookup(service.url(), "A"),
            R"({"count":1,"results":[{"id":2,"sku":"A","name":"Chair","price":129.0,)"
            R"("kiv_data":{"kiv_custom":{"en":"x"}}}]})");
  EXPECT_EQ(lookup(service.url(), "B"),
            R"({"count":1,"results":[{"id":3,"sku":"B","name":"Table","kiv_data":null}]})");

  EXPECT_TRUE(sandbox.edit_product(
      "A", nlohmann::ordered_json::parse(R"({"price":"99","sku":"A","kiv_data":null,"new":1})")));
  EXPECT_TRUE(sandbox.edit_product("B", {{"kiv_data", {{"kiv_size", "L"}}}}));
  EXPECT_FALSE(sandbox.edit_product("Z", {{"name", "n"}}));
  EXPECT_EQ(lookup(service.url(), "A"),
            R"({"count":1,"results":[{"id":2,"sku":"A","name":"Chair","price":"99","new":1,)"
            R"("kiv_data":null}]})");
  EXPECT_EQ(lookup(service.url(), "B"), R"({"count":1,"results":[{"id":3,"sku":"B","name":"Table",)"
                                        R"("kiv_data":{"kiv_size":"L"}}]})");

  EXPECT_TRUE(sandbox.remove_product("A"));
  EXPECT_FALSE(sandbox.remove_product("A"));
  EXPECT_EQ(lookup(service.url(), "A"), R"({"count":0,"results":[]})");
  EXPECT_EQ(send(service.url(), "PATCH", "/api/v2/products/2/", "{}").status, 404);
  EXPECT_EQ(sandbox.seed_product({{"sku", "A"}}), 4);

  struct Misuse {
    const char* what;
    std::function<void()> call;
  } misuses[] = {
      {"seed without SKU",
       [&] {
         sandbox.seed_product({{"name", "n"}});
       }},
      {"seed with an empty SKU",
       [&] {
         sandbox.seed_product({{"sku", ""}});
       }},
      {"seed an existing SKU",
       [&] {
         sandbox.seed_product({{"sku", "OLD-1"}});
       }},
      {"seed with an id",
       [&] {
         sandbox.seed_product({{"sku", "N"}, {"id", 9}});
       }},
      {"edit the id",
       [&] {
         sandbox.edit_product("B", {{"id", 9}});
       }},
      {"edit the SKU",
       [&] {
         sandbox.edit_product("B", {{"sku", "C"}});
       }},
  };
  for (const auto& misuse : misuses) {
    SCOPED_TRACE(misuse.what);
    EXPECT_THROW(misuse.call(), std::invalid_argument);
  }
  EXPECT_EQ(nlohmann::json::parse(send(service.url(), "GET", "/api/v2/products/").body)["count"],
            3);
  EXPECT_EQ(sandbox.requests().size(), 7u);  // the hooks are not requests
}

// `count` clients, each on a connection of its own, each with one request the sandbox holds in
// flight until release(): `request(i)` sends client i's and returns its status.
class HeldClients {
 public:
  using Request = std::function<int(std::size_t)>;
  HeldClients(StartedSandbox& service, std::size_t count, Request request = {})
      : service_(service), statuses_(count) {
    if (!request) {
      request = [this](std::size_t) {
        return send(service_.url(), "GET", "/api/v2/auth/me/").status;
      };
    }
    service_.sandbox().hold_responses();
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i, request] { statuses_[i] = request(i); });
    }
  }
  ~HeldClients() { release(); }

  // Waits until every request is in flight at once; false after a minute.
  bool all_in_flight() {
    return service_.sandbox().wait_for_in_flight(static_cast<int>(statuses_.size()),
                                                 std::chrono::minutes(1));
  }
  // Lets the held requests be answered; their statuses (-1: no answer), in client order.
  std::vector<int> release() {
    service_.sandbox().release_responses();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    return statuses_;
  }

 private:
  StartedSandbox& service_;
  std::vector<int> statuses_;
  std::vector<std::thread> threads_;
};

TEST(SandboxConnections, SixtyFourConnectionsAreServedAtOnce) {
  constexpr std::size_t CONNECTIONS = 64;
  Config config;
  config.latency_ms = 20;  // every connection's delay runs at the same time as the others'
  StartedSandbox service(config);
  HeldClients clients(service, CONNECTIONS);
  EXPECT_TRUE(clients.all_in_flight());
  EXPECT_EQ(clients.release(), std::vector<int>(CONNECTIONS, 200));
  EXPECT_EQ(service.sandbox().peak_in_flight(), static_cast<int>(CONNECTIONS));
  EXPECT_EQ(service.sandbox().accepted_connections(), static_cast<int>(CONNECTIONS));
}

TEST(SandboxFaults, RequestBeyondMaxInFlightGets429) {
  Config config;
  config.max_in_flight = 3;
  StartedSandbox service(config);
  HeldClients clients(service, 3);
  EXPECT_TRUE(clients.all_in_flight());
  httplib::Client client(service.url());
  auto refused = client.Get("/api/v2/auth/me/", {{"Authorization", "Bearer " + TOKEN}});
  EXPECT_EQ(clients.release(), std::vector<int>(3, 200));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  EXPECT_EQ(refused->body, R"({"detail":"Too many requests in flight."})");
  EXPECT_EQ(service.sandbox().peak_in_flight(), 3);
  EXPECT_EQ(service.sandbox().requests().size(), 4u);
  // The answered ones have left: room again.
  EXPECT_EQ(send(service.url(), "GET", "/api/v2/auth/me/").status, 200);
}

TEST(SandboxFaults, LostCreateAnswerStillCreatesTheProduct) {
  Config config;
  config.lose_create_answer = {2, 3};
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  struct Case {
    const char* sku;
    int status;  // -1: the connection closed without an answer
  } cases[] = {{"A", 201}, {"B", -1}, {"A", -1}, {"C", 201}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sku);
    nlohmann::ordered_json product = {{"sku", c.sku}, {"name", "n"}};
    EXPECT_EQ(send(service.url(), "POST", products, product.dump()).status, c.status);
  }
  // The second create was carried out; the third was refused as a duplicate, unseen.
  EXPECT_EQ(service.sandbox().products(),
            nlohmann::json::parse(R"([{"id":1,"sku":"A","name":"n","kiv_data":null},)"
                                  R"({"id":2,"sku":"B","name":"n","kiv_data":null},)"
                                  R"({"id":3,"sku":"C","name":"n","kiv_data":null}])"));
  EXPECT_EQ(service.sandbox().requests().size(), 4u);
}

TEST(SandboxFaults, LostCreateAnswersAmongManyConnections) {
  constexpr std::size_t CONNECTIONS = 16;
  Config config;
  config.lose_create_answer = {3, 7, 11};
  StartedSandbox service(config);
  HeldClients clients(service, CONNECTIONS, [&](std::size_t i) {
    nlohmann::ordered_json product = {{"sku", "S" + std::to_string(i)}, {"name", "n"}};
    return send(service.url(), "POST", "/api/v2/products/", product.dump()).status;
  });
  ASSERT_TRUE(clients.all_in_flight());
  std::vector<int> statuses = clients.release();
  // Which clients lose their answer depends on the order the creates are taken in.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), -1), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 13);
  EXPECT_EQ(service.sandbox().products().size(), CONNECTIONS);
  // The other connections were not touched: each got its answer on a connection of its own.
  EXPECT_EQ(service.sandbox().accepted_connections(), static_cast<int>(CONNECTIONS));
}

// A raw connection that sends one create and can be closed at any moment, as when the client
// is killed while it waits.
class RawCreate {
 public:
  // `url`: "http://127.0.0.1:PORT".
  RawCreate(const std::string& url, const std::string& body) {
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::string request =
        "POST /api/v2/products/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        TOKEN +
        "\r\n"
        "Content-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    sent_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(request.size());
  }
  ~RawCreate() { close(); }
  bool sent() const { return sent_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool sent_ = false;
};

TEST(SandboxFaults, CreateIsCommittedAfterItsLatencyEvenWhenItsClientWent) {
  const auto products = nlohmann::json::parse(R"([{"id":1,"sku":"A","name":"n","kiv_data":null}])");
  {
    // Long enough never to pass during the test: the create waits, its client goes, and stop()
    // cuts the wait short; the create is still carried out.
    Config config;
    config.create_latency_ms = 10 * 60 * 1000;
    StartedSandbox service(config);
    RawCreate client(service.url(), R"({"sku":"A","name":"n"})");
    ASSERT_TRUE(client.sent());
    ASSERT_TRUE(service.sandbox().wait_for_in_flight(1, std::chrono::minutes(1)));
    client.close();
    EXPECT_TRUE(service.sandbox().products().empty());
    service.sandbox().stop();
    EXPECT_EQ(service.sandbox().products(), products);
  }
  {
    constexpr int LATENCY_MS = 200;
    Config config;
    config.create_latency_ms = LATENCY_MS;
    StartedSandbox service(config);
    RawCreate client(service.url(), R"({"sku":"A","name":"n"})");
    ASSERT_TRUE(client.sent());
    ASSERT_TRUE(service.sandbox().wait_for_in_flight(1, std::chrono::minutes(1)));
    client.close();
    ASSERT_TRUE(service.sandbox().wait_for_idle(std::chrono::minutes(1)));
    EXPECT_GE(std::chrono::steady_clock::now() - service.sandbox().requests()[0].received_at,
              std::chrono::milliseconds(LATENCY_MS));
    EXPECT_EQ(service.sandbox().products(), products);
  }
}

TEST(SandboxFaults, InjectedFailuresRateLimitAndDrop) {
  const std::string products = "/api/v2/products/";
  {
    Config config;
    config.fail_create_after = 1;
    config.fail_kiv_after = 0;
    StartedSandbox service(config);
    EXPECT_EQ(send(service.url(), "POST", products, R"({"sku":"A","name":"n"})").status, 201);
    EXPECT_EQ(send(service.url(), "POST", products, R"({"sku":"B","name":"n"})").status, 500);
    EXPECT_EQ(send(service.url(), "POST", products + "1/kiv-data/", "{}").status, 500);
    EXPECT_EQ(service.sandbox().products().size(), 1u);
  }
  {
    Config config;
    config.rate_limit_every = 2;
    StartedSandbox service(config);
    httplib::Client client(service.url());
    httplib::Headers auth{{"Authorization", "Bearer " + TOKEN}};
    EXPECT_EQ(client.Get("/api/v2/auth/me/", auth)->status, 200);
    auto limited = client.Get("/api/v2/auth/me/", auth);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->get_header_value("Retry-After"), "0");
    EXPECT_EQ(client.Get("/api/v2/auth/me/", auth)->status, 200);
  }
  {
    Config config;
    config.drop_after = 1;
    StartedSandbox service(config);
    EXPECT_EQ(send(service.url(), "GET", "/api/v2/auth/me/").status, 200);
    EXPECT_EQ(send(service.url(), "GET", "/api/v2/auth/me/").status, -1);
    EXPECT_EQ(send(service.url(), "POST", products, R"({"sku":"A","name":"n"})").status, -1);
    EXPECT_TRUE(service.sandbox().products().empty());  // dropped requests are not processed
    EXPECT_EQ(service.sandbox().requests().size(), 3u);
  }
  {
    Config config;
    config.refuse_skus = {"NO"};
    StartedSandbox service(config);
    Exchange refused = send(service.url(), "POST", products, R"({"sku":"NO","name":"n"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"name":["This product cannot be created."]})");
    EXPECT_EQ(send(service.url(), "POST", products, R"({"sku":"YES","name":"n"})").status, 201);
    EXPECT_EQ(send(service.url(), "POST", products, R"({"sku":"NO","name":"n"})").status, 400);
    EXPECT_EQ(service.sandbox().products().size(), 1u);
  }
}

// Updates denied, and the faults every request meets met by updates and deletes: none of them
// changes the product.
TEST(SandboxFaults, DeniedUpdatesAndFaultsOnUpdatesAndDeletes) {
  const std::string chair = "/api/v2/products/1/";
  const auto unchanged =
      nlohmann::json::parse(R"([{"id":1,"sku":"A","name":"Chair","kiv_data":null}])");
  {
    Config config;
    config.deny_updates = true;
    StartedSandbox service(config);
    service.sandbox().seed_product({{"sku", "A"}, {"name", "Chair"}});
    EXPECT_EQ(send(service.url(), "PATCH", chair, R"({"name":"x"})", "").status, 401);
    for (const std::string& path : {chair, std::string("/api/v2/products/9/")}) {
      Exchange denied = send(service.url(), "PATCH", path, R"({"name":"x"})");
      EXPECT_EQ(denied.status, 405);
      EXPECT_EQ(denied.body, R"({"detail":"Method \"PATCH\" not allowed."})");
    }
    EXPECT_EQ(service.sandbox().products(), unchanged);
    EXPECT_EQ(service.sandbox().updates(), 0);
    EXPECT_EQ(send(service.url(), "DELETE", chair).status, 204);  // deletes are allowed
  }
  Config dropped;
  dropped.drop_after = 0;
  Config limited;
  limited.rate_limit_every = 1;
  struct Fault {
    const char* what;
    Config config;
    int status;  // of the PATCH and the DELETE; -1: closed unanswered
  } faults[] = {{"dropped", dropped, -1}, {"rate-limited", limited, 429}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    StartedSandbox service(fault.config);
    service.sandbox().seed_product({{"sku", "A"}, {"name", "Chair"}});
    EXPECT_EQ(send(service.url(), "PATCH", chair, R"({"name":"x"})").status, fault.status);
    EXPECT_EQ(send(service.url(), "DELETE", chair).status, fault.status);
    EXPECT_EQ(service.sandbox().products(), unchanged);
    EXPECT_EQ(service.sandbox().count_requests("PATCH"), 1u);
    EXPECT_EQ(service.sandbox().count_requests("DELETE"), 1u);
  }
}

TEST(SandboxLifecycle, StopClosesKeptAliveConnectionsAtOnce) {
  auto service = std::make_unique<StartedSandbox>();
  httplib::Client client(service->url());
  client.set_keep_alive(true);
  httplib::Headers auth{{"Authorization", "Bearer " + TOKEN}};
  ASSERT_EQ(client.Get("/api/v2/auth/me/", auth)->status, 200);
  ASSERT_EQ(client.Get("/api/v2/auth/me/", auth)->status, 200);
  EXPECT_EQ(service->sandbox().accepted_connections(), 1);
  auto before = std::chrono::steady_clock::now();
  service.reset();  // the client still holds its idle connection open
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

TEST(SandboxBinary, PrintsListeningLineWritesPortFileAndStopsOnSignal) {
  morv::testing::ScopedTempDir dir;
  std::string port_file = dir.file("port");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    morv::testing::Subprocess::Options options;
    options.args = {"--port",
                    "0",
                    "--port-file",
                    port_file,
                    "--max-in-flight",
                    "8",
                    "--lose-create-answer",
                    "2",
                    "--refuse-sku",
                    "NO",
                    "--refuse-sku",
                    "NEVER",
                    "--numeric-member",
                    "price",
                    "--numeric-member",
                    "weight",
                    "--deny-updates",
                    "--create-latency-ms",
                    "1"};
    morv::testing::Subprocess child(MORV_SANDBOX_BIN, options);
    ASSERT_TRUE(child.wait_for_output("\n", std::chrono::seconds(10)));
    std::ifstream file(port_file);
    int port = 0;
    file >> port;
    ASSERT_GT(port, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(child.out(), "listening on " + url + "\n");
    EXPECT_EQ(send(url, "GET", "/api/v2/products/").body, R"({"count":0,"results":[]})");
    EXPECT_EQ(send(url, "POST", "/api/v2/products/", R"({"sku":"NEVER","name":"n"})").status, 400);
    EXPECT_EQ(send(url, "POST", "/api/v2/products/", R"({"sku":"YES","name":"n"})").status, -1);
    EXPECT_EQ(send(url, "POST", "/api/v2/products/",
                   R"({"sku":"P","name":"n","price":"1.50","weight":"2"})")
                  .body,
              R"({"id":2,"sku":"P","name":"n","price":1.5,"weight":2,"kiv_data":null})");
    EXPECT_EQ(send(url, "PATCH", "/api/v2/products/2/", R"({"name":"m"})").status, 405);
    child.send_signal(sig);
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
  }
}

}  // namespace
}  // namespace morv::sandbox
