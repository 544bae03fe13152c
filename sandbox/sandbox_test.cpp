// The sandbox service spoken to over plain HTTP: the contract's endpoints, refusals and faults.
#include "sandbox.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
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
  auto result = method == "GET" ? client.Get(path.c_str(), headers)
                                : client.Post(path.c_str(), headers, body, "application/json");
  if (!result) return {};
  return {result->status, result->body};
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

// `count` clients, each on a connection of its own, each with one request the sandbox holds in
// flight until release().
class HeldClients {
 public:
  HeldClients(StartedSandbox& service, std::size_t count) : service_(service), statuses_(count) {
    service_.sandbox().hold_responses();
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back(
          [this, i] { statuses_[i] = send(service_.url(), "GET", "/api/v2/auth/me/").status; });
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
    options.args = {"--port",          "0",  "--port-file",          port_file,
                    "--max-in-flight", "8",  "--lose-create-answer", "2",
                    "--refuse-sku",    "NO", "--refuse-sku",         "NEVER"};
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
    child.send_signal(sig);
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
  }
}

}  // namespace
}  // namespace morv::sandbox
