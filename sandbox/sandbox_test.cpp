// The sandbox service spoken to over plain HTTP: the contract's endpoints, refusals and faults.
#include "sandbox.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>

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

Exchange send(const std::string& url, const std::string& method, const std::string& path,
              const std::string& body = "", const std::string& token = TOKEN) {
  httplib::Client client(url);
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
    options.args = {"--port", "0", "--port-file", port_file};
    morv::testing::Subprocess child(MORV_SANDBOX_BIN, options);
    ASSERT_TRUE(child.wait_for_output("\n", std::chrono::seconds(10)));
    std::ifstream file(port_file);
    int port = 0;
    file >> port;
    ASSERT_GT(port, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(child.out(), "listening on " + url + "\n");
    EXPECT_EQ(send(url, "GET", "/api/v2/products/").body, R"({"count":0,"results":[]})");
    child.send_signal(sig);
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
  }
}

}  // namespace
}  // namespace morv::sandbox
