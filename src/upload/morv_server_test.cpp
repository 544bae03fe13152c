// The server client against the sandbox service (contract) and against canned answers (judging).
#include "upload/morv_server.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <thread>

#include "base/run_aborted.h"
#include "fake_http_client.h"
#include "sandbox_fixture.h"
#include "test_console.h"
#include "upload/retry_after.h"
#include "wait.h"

namespace morv::upload {
namespace {

using morv::testing::aborted_status;
using morv::testing::StartedSandbox;
using sandbox::Config;

const std::string PRODUCTS = "/api/v2/products/";

// A console over strings, verbose, so every test also sees the trace.
struct Captured : morv::testing::TestConsole {
  Captured() { console.set_verbose(true); }
  std::string all() const { return out.str() + err.str(); }
};

class MorvServerContract : public ::testing::Test {
 protected:
  // Whatever a test did, no secret reached the console.
  void TearDown() override {
    for (const std::string& secret :
         {config_.password, config_.token, std::string("sandbox-session-1")}) {
      EXPECT_EQ(io_.all().find(secret), std::string::npos) << secret << " in:\n" << io_.all();
    }
  }

  MorvServer client(const std::string& url, MorvServer::Options options = {}) {
    return MorvServer(url, io_.console, options);
  }

  Config config_ = [] {
    Config c;
    c.password = "s3cret-pass-word";
    return c;
  }();
  Captured io_;
};

TEST_F(MorvServerContract, LoginCreateAndKivGoOverOneKeptAliveConnection) {
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  nlohmann::ordered_json product = {{"sku", "A-1"}, {"name", "Chair"}, {"colour", nullptr}};
  Response created = server.post(PRODUCTS, product);
  std::string id = server.created_id(created);
  EXPECT_EQ(id, "1");
  nlohmann::ordered_json kiv = {{"kiv_custom", {{"en", "Oak"}, {"de", "Eiche"}}}};
  server.post(PRODUCTS + url_path_segment(id) + "/kiv-data/", kiv);
  server.post(PRODUCTS, {{"sku", "B-2"}, {"name", "Table"}});

  auto requests = service.sandbox().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, R"({"email":"demo@example.com","password":"s3cret-pass-word"})");
  EXPECT_EQ(requests[1].body, R"({"sku":"A-1","name":"Chair","colour":null})");
  EXPECT_EQ(requests[2].path, "/api/v2/products/1/kiv-data/");
  EXPECT_EQ(requests[2].body, R"({"kiv_custom":{"en":"Oak","de":"Eiche"}})");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].authorization, "Bearer sandbox-session-1");
    EXPECT_EQ(requests[i].headers["content-type"], "application/json");
    EXPECT_EQ(requests[i].headers["accept"], "application/json");
    EXPECT_EQ(requests[i].headers["user-agent"], "morv-upload/0.0.3");
  }
  EXPECT_EQ(service.sandbox().accepted_connections(), 1);
  EXPECT_EQ(service.sandbox().products()[0]["kiv_data"]["kiv_custom"]["de"], "Eiche");
  EXPECT_TRUE(io_.err.str().empty());
}

TEST_F(MorvServerContract, UserAccessTokenIsCarriedOnEveryRequest) {
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.uat_login(config_.token);
  server.post(PRODUCTS, {{"sku", "A"}, {"name", "n"}});
  auto requests = service.sandbox().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /api/v2/auth/me/");
  EXPECT_EQ(requests[1].authorization, "Bearer " + config_.token);
}

TEST_F(MorvServerContract, RefusedLoginsNameTheReasonAndEndWithStatusOne) {
  StartedSandbox service(config_);
  struct Case {
    const char* what;
    std::function<void(MorvServer&)> login;
    std::string message;
  } cases[] = {
      {"wrong password", [&](MorvServer& s) { s.login(config_.user, "wrong-password"); },
       "Login failed: the service refused the e-mail or password "
       "(POST /api/v2/auth/login/, HTTP 401).\n"},
      {"bad token", [&](MorvServer& s) { s.uat_login("bad-token-that-is-long"); },
       "Login failed: the service refused the user access token bad-token-... "
       "(GET /api/v2/auth/me/, HTTP 401).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io_.err.str("");
    MorvServer server = client(service.url());
    EXPECT_EQ(aborted_status([&] { c.login(server); }), 1);
    EXPECT_EQ(io_.err.str(), c.message);
  }
  EXPECT_EQ(io_.all().find("wrong-password"), std::string::npos);
  EXPECT_EQ(io_.all().find("bad-token-that-is-long"), std::string::npos);
}

TEST_F(MorvServerContract, DuplicateRefusalComesBackUnjudged) {
  config_.existing_skus = {"A"};
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  Response response = server.post(PRODUCTS, {{"sku", "A"}, {"name", "n"}}, raw_resp);
  EXPECT_EQ(response.status_code, 400);
  EXPECT_EQ(response.text, R"({"sku":["SKU must be unique within this company."]})");
  ASSERT_TRUE(response.json);
  EXPECT_EQ((*response.json)["sku"][0], "SKU must be unique within this company.");
}

TEST_F(MorvServerContract, ServerFailureIsReportedWithMethodPathStatusAndBody) {
  config_.fail_create_after = 0;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  EXPECT_EQ(aborted_status([&] { server.post(PRODUCTS, {{"sku", "A"}, {"name", "n"}}); }), 1);
  EXPECT_EQ(io_.err.str(),
            "POST /api/v2/products/ failed with HTTP 500: "
            "{\"detail\":\"Injected failure: product creation.\"}\n");
}

TEST_F(MorvServerContract, NoServiceOrNoTimelyAnswerIsATransportFailure) {
  std::string gone_url;
  {
    StartedSandbox gone;
    gone_url = gone.url();
  }
  MorvServer refused = client(gone_url);
  EXPECT_EQ(aborted_status([&] { refused.login(config_.user, config_.password); }), 1);
  EXPECT_EQ(io_.err.str().rfind("Login failed: POST /api/v2/auth/login/ failed: no response from " +
                                    gone_url + ": Failed to connect to 127.0.0.1 port ",
                                0),
            0u)
      << io_.err.str();
  EXPECT_NE(io_.err.str().find("(Connection refused)\n"), std::string::npos) << io_.err.str();

  config_.latency_ms = 5000;
  StartedSandbox slow(config_);
  io_.err.str("");
  MorvServer::Options options;
  options.request_timeout = std::chrono::milliseconds(300);
  MorvServer impatient = client(slow.url(), options);
  EXPECT_EQ(aborted_status([&] { impatient.uat_login(config_.token); }), 1);
  EXPECT_EQ(io_.err.str().rfind("Login failed: GET /api/v2/auth/me/ failed: no response from " +
                                    slow.url() + ": Operation timed out after ",
                                0),
            0u)
      << io_.err.str();
}

TEST_F(MorvServerContract, RateLimitedRequestIsResentAfterTheWait) {
  config_.rate_limit_every = 2;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);                             // request 1
  Response created = server.post(PRODUCTS, {{"sku", "A"}, {"name", "n"}});  // 2: 429, 3: 201
  EXPECT_EQ(server.created_id(created), "1");
  auto requests = service.sandbox().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, requests[2].body);
  EXPECT_EQ(service.sandbox().products().size(), 1u);
  EXPECT_NE(io_.out.str().find("POST /api/v2/products/ -> HTTP 429\n"), std::string::npos);
  EXPECT_NE(io_.out.str().find("POST /api/v2/products/ -> HTTP 201\n"), std::string::npos);
}

TEST_F(MorvServerContract, RateLimitIsResentAtMostFiveTimesInARow) {
  config_.rate_limit_every = 1;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  EXPECT_EQ(aborted_status([&] { server.login(config_.user, config_.password); }), 1);
  EXPECT_EQ(service.sandbox().requests().size(), 6u);
  EXPECT_EQ(io_.err.str(),
            "Login failed: POST /api/v2/auth/login/ failed with HTTP 429: "
            "{\"detail\":\"Request was throttled.\"}\n");
}

// The service closes the kept-alive connection while the operator sits at a prompt: the next
// request goes over a fresh connection, succeeds, and is sent once.
TEST_F(MorvServerContract, ConnectionClosedWhileIdleIsReplacedNotFailed) {
  config_.idle_timeout_s = 1;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  ASSERT_TRUE(morv::testing::wait_until(
      [&] { return service.sandbox().closed_connections() >= 1; }));  // idle for a second
  server.post(PRODUCTS, {{"sku", "A"}, {"name", "n"}});
  EXPECT_EQ(service.sandbox().requests().size(), 2u);
  EXPECT_EQ(service.sandbox().products().size(), 1u);
  EXPECT_EQ(service.sandbox().accepted_connections(), 2);
  EXPECT_TRUE(io_.err.str().empty()) << io_.err.str();
}

// The service goes away mid-run: a connection closed with no answer ends the run, nothing created.
TEST_F(MorvServerContract, ConnectionDroppedWithoutAnswerEndsTheRun) {
  config_.drop_after = 1;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  EXPECT_EQ(aborted_status([&] { server.post(PRODUCTS, {{"sku", "A"}, {"name", "n"}}); }), 1);
  EXPECT_EQ(io_.err.str(), "POST /api/v2/products/ failed: no response from " + service.url() +
                               ": Empty reply from server\n");
  EXPECT_TRUE(service.sandbox().products().empty());
}

TEST_F(MorvServerContract, StopRequestAbandonsARequestInFlightWithoutAMessage) {
  config_.latency_ms = 10000;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  base::ManualInterrupts interrupts;
  server.set_interrupts(interrupts, 1);
  // Ctrl-C once the service holds the request.
  std::thread ctrl_c([&] {
    while (service.sandbox().requests().empty()) std::this_thread::yield();
    interrupts.raise(130);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(aborted_status([&] { server.uat_login(config_.token); }), 130);
  ctrl_c.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(io_.err.str().empty()) << io_.err.str();
}

using morv::testing::answer;
using morv::testing::FakeHttpClient;

TEST(MorvServerJudge, CreateResponsesAreJudgedAndTheIdTaken) {
  const std::string long_body = "{\"detail\":\"" + std::string(400, 'x') + "\"}";
  struct Case {
    const char* what;
    long status;
    std::string body;
    std::string id_or_message;  // the id on success, else the exact error output
  } cases[] = {
      {"integer id", 201, R"({"id":42,"sku":"A"})", "42"},
      {"text id", 200, R"({"id":"ab/c 1"})", "ab/c 1"},
      {"server error", 500, "Internal\nerror",
       "POST /api/v2/products/ failed with HTTP 500: Internal error\n"},
      {"empty body", 502, "", "POST /api/v2/products/ failed with HTTP 502: (empty body)\n"},
      {"long body", 400, long_body,
       "POST /api/v2/products/ failed with HTTP 400: " + long_body.substr(0, 297) + "...\n"},
      {"not JSON", 200, "<html>ok</html>",
       "POST /api/v2/products/ failed: HTTP 200 with a body that is not a JSON object: "
       "<html>ok</html>\n"},
      {"JSON but no object", 201, "[1]",
       "POST /api/v2/products/ failed: HTTP 201 with a body that is not a JSON object: [1]\n"},
      {"no id", 201, R"({"sku":"A"})",
       "POST /api/v2/products/ failed: HTTP 201 without a product \"id\": {\"sku\":\"A\"}\n"},
      {"id of another type", 201, R"({"id":1.5})",
       "POST /api/v2/products/ failed: HTTP 201 without a product \"id\": {\"id\":1.5}\n"},
      {"empty id", 201, R"({"id":""})",
       "POST /api/v2/products/ failed: HTTP 201 without a product \"id\": {\"id\":\"\"}\n"},
      {"id that is a path step", 201, R"({"id":".."})",
       "POST /api/v2/products/ failed: HTTP 201 with a product \"id\" that cannot name a "
       "product (\"..\"): {\"id\":\"..\"}\n"},
      {"escape sequences in the body", 500, "\x1b]0;owned\x07\x1b[2J",
       "POST /api/v2/products/ failed with HTTP 500: \\x1b]0;owned\\x07\\x1b[2J\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Captured io;
    MorvServer server(
        "http://svc", io.console, {},
        std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(c.status, c.body)}));
    std::string id;
    int status = aborted_status([&] {
      id = server.created_id(server.post(PRODUCTS, {{"sku", "A"}}));
      throw base::RunAborted(0);
    });
    EXPECT_EQ(status == 0 ? id : io.err.str(), c.id_or_message);
    EXPECT_EQ(status, id.empty() ? 1 : 0);
  }
}

TEST(MorvServerJudge, RetryWaitHonoursTheCapAndTheAbortCheck) {
  Captured io;
  auto canned = std::make_unique<FakeHttpClient>(
      std::deque<HttpResult>{answer(503, "busy", "3600"), answer(201, R"({"id":1})")});
  FakeHttpClient& client = *canned;
  MorvServer::Options options;
  options.max_retry_wait = std::chrono::seconds(1);
  MorvServer server("http://svc", io.console, options, std::move(canned));
  auto started = std::chrono::steady_clock::now();
  server.post(PRODUCTS, {{"sku", "A"}});
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::seconds(3));
  ASSERT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(client.sent[0].body, client.sent[1].body);

  // A 429 without Retry-After is judged at once; a signal during the wait abandons it silently.
  Captured io2;
  MorvServer plain("http://svc", io2.console, {},
                   std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(429, "{}")}));
  EXPECT_EQ(aborted_status([&] { plain.post(PRODUCTS, {{"sku", "A"}}); }), 1);
  Captured io3;
  MorvServer waiting(
      "http://svc", io3.console, {},
      std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(429, "{}", "30")}));
  base::ManualInterrupts interrupts;
  waiting.set_interrupts(interrupts, 1);
  std::thread ctrl_c([&] { interrupts.raise(130); });
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(aborted_status([&] { waiting.post(PRODUCTS, {{"sku", "A"}}); }), 130);
  ctrl_c.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(io3.err.str().empty());
}

// What a service echoes back never shows a secret, whatever form it takes.
TEST(MorvServerSecrets, EchoedSecretsAreMaskedOrLeftOut) {
  struct Case {
    const char* what;
    std::string password;
    std::string body;  // the refusal the service sends back
    std::string shown;
  } cases[] = {
      {"JSON-escaped", "pa\"ss\\w\n\xc3\xb6rd", R"({"detail":"bad password pa\"ss\\w\n\u00f6rd"})",
       R"({"detail":"bad password ***"})"},
      {"percent-encoded", "p@ss w/rd1", "password=p%40ss+w%2Frd1", "password=***"},
      {"kept whole across the cut", "secret-" + std::string(20, 'x'),
       std::string(290, '.') + "secret-" + std::string(20, 'x'), std::string(290, '.') + "***"},
      {"too short to mask", "p", R"({"detail":"pp p"})",
       "(the answer is left out: it could give away a password or token shorter than 4 "
       "characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Captured io;
    MorvServer server(
        "http://svc", io.console, {},
        std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(400, c.body)}));
    EXPECT_EQ(aborted_status([&] { server.login("me@example.com", c.password); }), 1);
    EXPECT_EQ(io.err.str(),
              "Login failed: POST /api/v2/auth/login/ failed with HTTP 400: " + c.shown + "\n");
  }
}

// The upload loop prints failure() as it is: the body's tabs and line breaks become spaces
// there, and a secret with a space spelled that way must not come out of it.
TEST(MorvServerSecrets, FailureMessageHidesASecretSpelledWithOtherWhitespace) {
  Captured io;
  MorvServer server("http://svc", io.console, {},
                    std::make_unique<FakeHttpClient>(
                        std::deque<HttpResult>{answer(200, R"({"token":"session-1"})")}));
  server.login("me@example.com", "pass word1");
  Response response;
  response.method = "POST";
  response.path = PRODUCTS;
  response.status_code = 500;
  response.text = "pass\tword1 or pass\nword1 or pass\r\nword1";
  EXPECT_EQ(server.failure(response),
            "POST /api/v2/products/ failed with HTTP 500: *** or *** or pass  word1");
}

TEST(MorvServerSecrets, SessionTokenWithAControlCharacterIsRefused) {
  Captured io;
  MorvServer server("http://svc", io.console, {},
                    std::make_unique<FakeHttpClient>(std::deque<HttpResult>{
                        answer(200, R"({"token":"abcd\r\nX-Injected: yes"})")}));
  EXPECT_EQ(aborted_status([&] { server.login("me@example.com", "password"); }), 1);
  EXPECT_EQ(io.err.str(),
            "Login failed: POST /api/v2/auth/login/ answered HTTP 200 with a session \"token\" "
            "that holds a control character; it cannot be sent in a header.\n");
}

TEST(ServerUrl, FormedFromTheServerOption) {
  struct Case {
    const char* server;
    const char* url;  // nullptr: a usage error
  } cases[] = {
      {"api.morv.example", "https://api.morv.example"},
      {"localhost:8443", "https://localhost:8443"},
      {"api.morv.example/", "https://api.morv.example"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"https://staging.example/base/", "https://staging.example/base"},
      {"http://127.0.0.1:5000//", "http://127.0.0.1:5000/"},
      {"HTTPS://Upper.example", "HTTPS://Upper.example"},
      {"http://[::1]:8080/api", "http://[::1]:8080/api"},
      {"ftp://files.example", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
      {"https://", nullptr},
      {"http://h:", nullptr},
      {"h:", nullptr},
      {"http://h:0", nullptr},
      {"http://h:65536", nullptr},
      {"http://h:8a", nullptr},
      {"http://alice:pw@host", nullptr},
      {"alice@host", nullptr},
      {"https://h/p?q=1", nullptr},
      {"https://h/#top", nullptr},
      {"https://a b", nullptr},
      {"https://h/a b", nullptr},
      {"https://h/\r\nX: y", nullptr},
      {"https://h/p?", nullptr},
      {"https://h/#", nullptr},
      {"h?", nullptr},
      {"https://h/a@b", nullptr},
      {"h/@", nullptr},
      {"ht tp://h", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    if (c.url == nullptr) {
      EXPECT_THROW(form_server_url(c.server), std::invalid_argument);
    } else {
      EXPECT_EQ(form_server_url(c.server), c.url);
    }
  }
  // A refusal never repeats what it refuses: user information may hold a password, also when
  // a "://" later in the text is no scheme's.
  for (const char* server : {"http://alice:s3cret@host", "alice:s3cret@host/?next=https://x",
                             "ftp://alice:s3cret@host"}) {
    SCOPED_TRACE(server);
    try {
      form_server_url(server);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
  // libcurl reads a C string: what follows a NUL byte would be dropped unseen.
  EXPECT_THROW(form_server_url(std::string_view("https://host\0/x", 15)), std::invalid_argument);
  EXPECT_EQ(url_path_segment("42"), "42");
  EXPECT_EQ(url_path_segment("a b/ü?#%"), "a%20b%2F%C3%BC%3F%23%25");
  EXPECT_EQ(url_path_segment("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(url_path_segment(".."), "..");  // refused as an id before it gets here
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
  const auto now = std::chrono::system_clock::from_time_t(1'793'440'800);  // 2026-10-31 10:00 UTC
  struct Case {
    const char* value;
    std::optional<long> seconds;
  } cases[] = {
      {"0", 0},
      {"120", 120},
      {" 7 ", 7},
      {"9999999999", 999'999'999},
      {"0000000000", 0},
      {"000000000120", 120},
      {"Sat, 31 Oct 2026 10:01:30 GMT", 90},
      {"Saturday, 31-Oct-26 10:00:05 GMT", 5},
      {"Sat Oct 31 10:00:02 2026", 2},
      {"Fri, 30 Oct 2026 10:00:00 GMT", 0},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto wait = retry_after_wait(c.value, now);
    ASSERT_EQ(wait.has_value(), c.seconds.has_value());
    if (wait) {
      EXPECT_EQ(wait->count(), *c.seconds);
    }
  }
}

}  // namespace
}  // namespace morv::upload
