// The server client against the sandbox service (contract) and against canned answers (judging).
#include "service/morv_server.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <thread>

#include "base/run_aborted.h"
#include "fake_http_client.h"
#include "sandbox_fixture.h"
#include "test_console.h"
#include "wait.h"

namespace morv::service {
namespace {

using morv::testing::aborted_status;
using morv::testing::Ending;
using morv::testing::ending_of;
using morv::testing::StartedSandbox;
using sandbox::Config;

const std::string PRODUCTS = "/api/v2/products/";
using Kind = Answer::Kind;
using nlohmann::ordered_json;

// The way the upload takes: a request started, then waited for until its answer comes.
Answer exchange(MorvServer& server, const std::function<void(MorvServer::Tag)>& start) {
  // One fixed tag is enough because each exchange ends before the next starts. It also stays clear
  // of the range from 2^63 up, where the server's own next_own_tag_ begins.
  const MorvServer::Tag tag = 7;
  start(tag);
  // An empty result from wait() is normal, for example while a Retry-After wait runs, so the loop
  // asks again. The bound turns a lost answer into a test failure instead of a hang: 10000 rounds
  // of at most 100 ms each come to about 1000 s.
  for (int round = 0; round < 10000; ++round) {
    for (auto& [answered, answer] : server.wait(std::chrono::milliseconds(100), -1)) {
      if (answered == tag) return answer;
    }
  }
  // ADD_FAILURE records the failure without leaving the function, and the ASSERT macros cannot be
  // used here because they need a function returning void. The default Answer that follows lets
  // the caller's own checks run on.
  ADD_FAILURE() << "no answer";
  return {};
}

// The lambda holds `document` by reference, which is sound because exchange() calls it before
// returning. A braced temporary passed by a test lives until the whole call ends.
Answer create(MorvServer& server, const ordered_json& document) {
  return exchange(server, [&](MorvServer::Tag tag) { server.start_create(tag, document); });
}

// A console over strings, verbose, so every test also sees the trace.
struct Captured : morv::testing::TestConsole {
  // The trace goes to `out`, so a test can look there for lines such as "-> HTTP 429" and still
  // expect `err` to be empty.
  Captured() { console.set_verbose(true); }
  std::string all() const { return out.str() + err.str(); }
};

// Each test gets a fresh fixture, changes `config_` as it needs and then starts its sandbox with
// it. The servers and sandboxes are locals of the test body, so they are gone by the time TearDown
// searches everything the console received.
class MorvServerContract : public ::testing::Test {
 protected:
  // Whatever a test did, no secret reached the console.
  void TearDown() override {
    // The literal is the session token the sandbox hands out at login, the one later requests
    // carry as their Bearer value. It is wrapped in std::string because the elements of a braced
    // list in a range-for must share one type.
    for (const std::string& secret :
         {config_.password, config_.token, std::string("sandbox-session-1")}) {
      EXPECT_EQ(io_.all().find(secret), std::string::npos) << secret << " in:\n" << io_.all();
    }
  }

  // The server is returned as a prvalue, so it is built directly in the caller's variable and
  // needs no copy or move. It keeps a reference to the console, which is why the console is a
  // fixture member that outlives every server made here.
  MorvServer client(const std::string& url, MorvServer::Options options = {}) {
    return MorvServer(url, io_.console, options);
  }

  // The password is a distinctive string, so finding it in the output means it leaked and not that
  // an ordinary word happened to match.
  Config config_ = [] {
    Config c;
    c.password = "s3cret-pass-word";
    return c;
  }();
  // Shared by all servers of one test, so the search in TearDown covers them together.
  Captured io_;
};

TEST_F(MorvServerContract, LoginCreateAndKivGoOverOneKeptAliveConnection) {
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  // ordered_json keeps the members as inserted, which lets the body be compared as exact text
  // further down; a plain nlohmann::json would sort them to colour, name, sku. The nullptr must
  // arrive as an explicit null and not be dropped.
  ordered_json product = {{"sku", "A-1"}, {"name", "Chair"}, {"colour", nullptr}};
  Answer created = create(server, product);
  // ASSERT and not EXPECT: the lines below dereference `created.id`, which holds a value for a
  // created product.
  ASSERT_EQ(created.kind, Kind::created);
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(*created.id, ProductId::number("1"));
  ordered_json kiv = {{"kiv_custom", {{"en", "Oak"}, {"de", "Eiche"}}}};
  EXPECT_EQ(exchange(server, [&](auto tag) { server.start_kiv(tag, *created.id, kiv); }).kind,
            Kind::accepted);
  EXPECT_EQ(create(server, {{"sku", "B-2"}, {"name", "Table"}}).kind, Kind::created);

  auto requests = service.sandbox().requests();
  // Login, create, extra content, create: four requests in this order. The assertion must stop the
  // test on any other count, as the indexes below depend on it.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, R"({"email":"demo@example.com","password":"s3cret-pass-word"})");
  EXPECT_EQ(requests[1].body, R"({"sku":"A-1","name":"Chair","colour":null})");
  EXPECT_EQ(requests[2].path, "/api/v2/products/1/kiv-data/");
  EXPECT_EQ(requests[2].body, R"({"kiv_custom":{"en":"Oak","de":"Eiche"}})");
  // Starts at 1 because request 0 is the login, which has no session token to carry yet.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].authorization, "Bearer sandbox-session-1");
    EXPECT_EQ(requests[i].headers["content-type"], "application/json");
    EXPECT_EQ(requests[i].headers["accept"], "application/json");
    EXPECT_EQ(requests[i].headers["user-agent"], "morv-upload/0.0.3");
  }
  // Four requests over one accepted connection show that the connection is reused, the login's
  // included.
  EXPECT_EQ(service.sandbox().accepted_connections(), 1);
  EXPECT_EQ(service.sandbox().products()[0]["kiv_data"]["kiv_custom"]["de"], "Eiche");
  EXPECT_TRUE(io_.err.str().empty());
}

TEST_F(MorvServerContract, UserAccessTokenIsCarriedOnEveryRequest) {
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  // This login hands out no new token: the one given is checked with a GET and then carried by the
  // create as it is.
  server.uat_login(config_.token);
  create(server, {{"sku", "A"}, {"name", "n"}});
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
       "(POST /api/v2/auth/login/, HTTP 401)."},
      {"bad token", [&](MorvServer& s) { s.uat_login("bad-token-that-is-long"); },
       "Login failed: the service refused the user access token bad-token-... "
       "(GET /api/v2/auth/me/, HTTP 401)."},
  };
  // Every case gets its own server, so nothing kept from a refused login reaches the next. The
  // reason travels in the Ending, and the console's error stream is still empty at this point.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MorvServer server = client(service.url());
    EXPECT_EQ(ending_of([&] { c.login(server); }), (Ending{1, c.message}));
    EXPECT_EQ(io_.err.str(), "");
  }
  // These two secrets are not among those TearDown searches for, so they are checked here. The
  // refusal names the token by its first ten characters, "bad-token-", followed by dots.
  EXPECT_EQ(io_.all().find("wrong-password"), std::string::npos);
  EXPECT_EQ(io_.all().find("bad-token-that-is-long"), std::string::npos);
}

TEST_F(MorvServerContract, DuplicateRefusalIsAnOutcomeOfItsOwn) {
  // The SKU exists before the run, so the very first create meets the 400. That status alone would
  // be a plain refusal; the body about a unique SKU makes it a duplicate.
  config_.existing_skus = {"A"};
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  Answer answer = create(server, {{"sku", "A"}, {"name", "n"}});
  EXPECT_EQ(answer.kind, Kind::duplicate);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"sku":["SKU must be unique within this company."]})");
}

// A failure is told, not reported: the caller decides whether it ends the run.
TEST_F(MorvServerContract, ServerFailureNamesMethodPathStatusAndBody) {
  // Zero lets no create succeed first, so the one sent below gets the injected 500. The login is
  // not affected.
  config_.fail_create_after = 0;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  Answer answer = create(server, {{"sku", "A"}, {"name", "n"}});
  EXPECT_EQ(answer.kind, Kind::refused);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.message,
            "POST /api/v2/products/ failed with HTTP 500: "
            "{\"detail\":\"Injected failure: product creation.\"}");
  EXPECT_TRUE(io_.err.str().empty());
}

// The lookup gives the product's state: its id, its members and its extra content.
TEST_F(MorvServerContract, LookupGivesTheProductOfExactlyThatSku) {
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.uat_login(config_.token);
  // The two SKUs differ only in the case of one letter. They get the ids 1 and 2, so finding 2
  // below proves that case counts in the comparison.
  ASSERT_EQ(create(server, {{"sku", "A b/1"}, {"name", "Chair"}}).kind, Kind::created);
  ASSERT_EQ(create(server, {{"sku", "a b/1"}, {"name", "Lamp"}}).kind, Kind::created);
  Answer found = exchange(server, [&](auto tag) { server.start_lookup(tag, "a b/1"); });
  ASSERT_EQ(found.kind, Kind::found);
  EXPECT_EQ(found.product->id, ProductId::number("2"));
  // The id is given apart from the members, and the extra content is null because none was sent
  // for this product.
  EXPECT_EQ(found.product->members, ordered_json({{"sku", "a b/1"}, {"name", "Lamp"}}));
  EXPECT_TRUE(found.product->kiv_data.is_null());
  // The SKU is percent-encoded in the query: the space becomes %20 and the slash %2F.
  EXPECT_EQ(service.sandbox().requests().back().target, "/api/v2/products/?sku=a%20b%2F1");
  // "A b" is the beginning of an existing SKU, "A b/1", and must still count as not found.
  EXPECT_EQ(exchange(server, [&](auto tag) { server.start_lookup(tag, "A b"); }).kind,
            Kind::not_found);
}

TEST_F(MorvServerContract, NoServiceOrNoTimelyAnswerIsATransportFailure) {
  std::string gone_url;
  {
    // The sandbox lives only for this block, so its URL afterwards names a port where nothing
    // listens and the connection is refused.
    StartedSandbox gone;
    gone_url = gone.url();
  }
  MorvServer refused = client(gone_url);
  const Ending no_service = ending_of([&] { refused.login(config_.user, config_.password); });
  const std::string connection_refused = "(Connection refused)";
  EXPECT_EQ(no_service.status, 1);
  // rfind with position 0 tries the match at the start alone, which makes it a "starts with" test.
  // The port and timing that follow differ from run to run, so the start and the end of the
  // message are compared separately.
  EXPECT_EQ(
      no_service.message.rfind("Login failed: POST /api/v2/auth/login/ failed: no response from " +
                                   gone_url + ": Failed to connect to 127.0.0.1 port ",
                               0),
      0u)
      << no_service;
  // The length comes first because the subtraction below is unsigned and would wrap on a message
  // shorter than the suffix.
  EXPECT_GE(no_service.message.size(), connection_refused.size());
  EXPECT_EQ(no_service.message.substr(no_service.message.size() - connection_refused.size()),
            connection_refused)
      << no_service;
  EXPECT_EQ(io_.err.str(), "");

  // The service answers after 5000 ms while the client gives up after 300 ms, a gap wide enough
  // that a slow machine does not change the outcome.
  config_.latency_ms = 5000;
  StartedSandbox slow(config_);
  MorvServer::Options options;
  options.request_timeout = std::chrono::milliseconds(300);
  MorvServer impatient = client(slow.url(), options);
  const Ending too_late = ending_of([&] { impatient.uat_login(config_.token); });
  EXPECT_EQ(too_late.status, 1);
  EXPECT_EQ(too_late.message.rfind("Login failed: GET /api/v2/auth/me/ failed: no response from " +
                                       slow.url() + ": Operation timed out after ",
                                   0),
            0u)
      << too_late;
}

TEST_F(MorvServerContract, RateLimitedRequestIsResentAfterTheWait) {
  config_.rate_limit_every = 2;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);                    // request 1
  Answer created = create(server, {{"sku", "A"}, {"name", "n"}});  // 2: 429, 3: 201
  EXPECT_EQ(*created.id, ProductId::number("1"));
  auto requests = service.sandbox().requests();
  // Three requests for one login and one create: the 429 is resent inside wait(), and the caller
  // sees just the final 201. Equal bodies show that the resend is the same request, and the single
  // product that the throttled attempt created nothing.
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
  EXPECT_EQ(ending_of([&] { server.login(config_.user, config_.password); }),
            (Ending{1,
                    "Login failed: POST /api/v2/auth/login/ failed with HTTP 429: "
                    "{\"detail\":\"Request was throttled.\"}"}));
  // The first attempt and five resends make six. The sixth 429 is then judged like any other error
  // status, which gives the message above.
  EXPECT_EQ(service.sandbox().requests().size(), 6u);
}

// The service closes the kept-alive connection while the operator sits at a prompt: the next
// request goes over a fresh connection, succeeds, and is sent once.
TEST_F(MorvServerContract, ConnectionClosedWhileIdleIsReplacedNotFailed) {
  config_.idle_timeout_s = 1;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  // Without this wait the create could still go out on the old connection before the service
  // closes it, and the test would not reach the case it is for.
  ASSERT_TRUE(morv::testing::wait_until(
      [&] { return service.sandbox().closed_connections() >= 1; }));  // idle for a second
  EXPECT_EQ(create(server, {{"sku", "A"}, {"name", "n"}}).kind, Kind::created);
  EXPECT_EQ(service.sandbox().requests().size(), 2u);
  EXPECT_EQ(service.sandbox().products().size(), 1u);
  // The second connection is the replacement. Together with the two requests counted above, it
  // shows that the create went out once and not first on the closed connection.
  EXPECT_EQ(service.sandbox().accepted_connections(), 2);
  EXPECT_TRUE(io_.err.str().empty()) << io_.err.str();
}

// The service goes away mid-run: a connection closed with no answer is no answer, nothing
// created; the create is not sent again on a new connection, since it may have been carried out.
TEST_F(MorvServerContract, ConnectionDroppedWithoutAnswerIsNoAnswer) {
  // The login is answered and the request after it is received but dropped. The sandbox therefore
  // records the create although no answer comes.
  config_.drop_after = 1;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  server.login(config_.user, config_.password);
  Answer answer = create(server, {{"sku", "A"}, {"name", "n"}});
  EXPECT_EQ(answer.kind, Kind::no_answer);
  // Zero stands for no HTTP status at all, which sets this apart from a refusal by the service.
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.message, "POST /api/v2/products/ failed: no response from " + service.url() +
                                ": the connection closed before the answer came; the request may "
                                "have been carried out, so it is not sent again");
  EXPECT_TRUE(service.sandbox().products().empty());
  EXPECT_EQ(service.sandbox().requests().size(), 2u) << "the login and the create, once";
}

TEST_F(MorvServerContract, StopRequestAbandonsARequestInFlightWithoutAMessage) {
  config_.latency_ms = 10000;
  StartedSandbox service(config_);
  MorvServer server = client(service.url());
  base::ManualInterrupts interrupts;
  // With a threshold of 1, the first stop request already abandons the login.
  server.set_interrupts(interrupts, 1);
  // Ctrl-C once the service holds the request.
  std::thread ctrl_c([&] {
    while (service.sandbox().requests().empty()) std::this_thread::yield();
    // The value raised becomes the status the run ends with; 130 is the usual shell status for an
    // interrupt, 128 plus signal 2. The thread spins until the sandbox has recorded the request,
    // so the stop arrives while it is in flight.
    interrupts.raise(130);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(aborted_status([&] { server.uat_login(config_.token); }), 130);
  ctrl_c.join();
  // The service would take 10 s to answer, so ending within 5 s shows that the answer was not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(io_.err.str().empty()) << io_.err.str();
}

using morv::testing::answer;
using morv::testing::FakeHttpClient;

TEST(MorvServerJudge, CreateResponsesAreJudgedAndTheIdTaken) {
  // The prefix of 11 characters, 400 x and the closing two make 413, above the limit of 300 for a
  // shown body. The message therefore holds the first 297 characters and three dots.
  const std::string long_body = "{\"detail\":\"" + std::string(400, 'x') + "\"}";
  struct Case {
    const char* what;
    long status;
    std::string body;
    Kind kind;
    std::string id_or_message;  // the id's text when created, else the failure's message
  } cases[] = {
      {"integer id", 201, R"({"id":42,"sku":"A"})", Kind::created, "42"},
      {"text id", 200, R"({"id":"ab/c 1"})", Kind::created, "ab/c 1"},
      {"duplicate", 400, R"({"sku":["SKU must be unique within this company."]})", Kind::duplicate,
       ""},
      {"server error", 500, "Internal\nerror", Kind::refused,
       "POST /api/v2/products/ failed with HTTP 500: Internal error"},
      {"empty body", 502, "", Kind::refused,
       "POST /api/v2/products/ failed with HTTP 502: (empty body)"},
      {"long body", 400, long_body, Kind::refused,
       "POST /api/v2/products/ failed with HTTP 400: " + long_body.substr(0, 297) + "..."},
      {"not JSON", 200, "<html>ok</html>", Kind::refused,
       "POST /api/v2/products/ failed: HTTP 200 with a body that is not a JSON object: "
       "<html>ok</html>"},
      {"JSON but no object", 201, "[1]", Kind::refused,
       "POST /api/v2/products/ failed: HTTP 201 with a body that is not a JSON object: [1]"},
      {"no id", 201, R"({"sku":"A"})", Kind::refused,
       "POST /api/v2/products/ failed: HTTP 201 without a product \"id\": {\"sku\":\"A\"}"},
      {"id of another type", 201, R"({"id":1.5})", Kind::refused,
       "POST /api/v2/products/ failed: HTTP 201 without a product \"id\": {\"id\":1.5}"},
      {"empty id", 201, R"({"id":""})", Kind::refused,
       "POST /api/v2/products/ failed: HTTP 201 without a product \"id\": {\"id\":\"\"}"},
      {"id that is a path step", 201, R"({"id":".."})", Kind::refused,
       "POST /api/v2/products/ failed: HTTP 201 with a product \"id\" that cannot name a "
       "product (\"..\"): {\"id\":\"..\"}"},
      {"escape sequences in the body", 500, "\x1b]0;owned\x07\x1b[2J", Kind::refused,
       "POST /api/v2/products/ failed with HTTP 500: \\x1b]0;owned\\x07\\x1b[2J"},
  };
  // The fake client holds one answer per case, so a second request would find none. No login is
  // needed first: the create is sent without credentials and its answer judged all the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Captured io;
    MorvServer server(
        "http://svc", io.console, {},
        std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(c.status, c.body)}));
    Answer judged = create(server, {{"sku", "A"}});
    EXPECT_EQ(judged.kind, c.kind);
    // The status is kept whatever the verdict, so a 200 or 201 with an unusable body is refused
    // and still reports that status.
    EXPECT_EQ(judged.status, c.status);
    // A duplicate expects an empty message, because it is an outcome of its own and has no failure
    // to describe.
    EXPECT_EQ(judged.kind == Kind::created ? judged.id->str() : judged.message, c.id_or_message);
    EXPECT_TRUE(io.err.str().empty());
  }
}

// A lookup that cannot be answered (an error, another shape, a product without a usable id) is
// told apart from one that found no such product.
TEST(MorvServerJudge, LookupAnswers) {
  struct Case {
    const char* what;
    long status;
    std::string body;
    Kind kind;
    const char* id;
  } cases[] = {
      {"found", 200, R"({"count":1,"results":[{"id":"x7","sku":"A","kiv_data":{"c":"1"}}]})",
       Kind::found, "x7"},
      {"the exact SKU only", 200,
       R"({"results":[{"id":1,"sku":"a"},{"id":2,"sku":"A "},{"id":3,"sku":"A"}]})", Kind::found,
       "3"},
      {"none", 200, R"({"count":0,"results":[]})", Kind::not_found, nullptr},
      {"others only", 200, R"({"results":[{"id":1,"sku":"B"},"junk",{"id":2}]})", Kind::not_found,
       nullptr},
      {"no filter on the service", 404, R"({"detail":"Not found."})", Kind::refused, nullptr},
      {"no results list", 200, R"({"count":1})", Kind::refused, nullptr},
      {"unusable id", 200, R"({"results":[{"id":"..","sku":"A"}]})", Kind::refused, nullptr},
  };
  // The canned listings ignore the SKU asked for, so the choice is made in the client: "a" and "A
  // " are passed over for "A", and a result that is no object or has no "sku" is skipped. A
  // missing "count" does no harm, while a missing "results" list is a refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Captured io;
    MorvServer server(
        "http://svc", io.console, {},
        std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(c.status, c.body)}));
    Answer judged = exchange(server, [&](auto tag) { server.start_lookup(tag, "A"); });
    EXPECT_EQ(judged.kind, c.kind);
    // A null id marks the cases that give no product, whose `product` must not be dereferenced.
    if (c.id != nullptr) {
      ASSERT_TRUE(judged.product);
      EXPECT_EQ(judged.product->id.str(), c.id);
      EXPECT_EQ(judged.product->members["sku"], "A");
      EXPECT_FALSE(judged.product->members.contains("id"));
      EXPECT_FALSE(judged.product->members.contains("kiv_data"));
    }
  }
}

// A lookup's body is masked for a report only when one is to show it: otherwise it stays empty.
TEST(MorvServerJudge, LookupBodyOnlyWhenShown) {
  const std::string token = "token-that-is-long";
  const std::string found = R"({"results":[{"id":7,"sku":"A","note":")" + token + R"("}]})";
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    Captured io;
    // The first answer serves the login, which looks for a 200 and needs nothing in the body. The
    // login also makes the token a secret, so there is something to mask in the second answer.
    MorvServer server("http://svc", io.console, {},
                      std::make_unique<FakeHttpClient>(
                          std::deque<HttpResult>{answer(200, "{}"), answer(200, found)}));
    server.uat_login(token);
    Answer judged = exchange(server, [&](auto tag) { server.start_lookup(tag, "A", shown); });
    ASSERT_EQ(judged.kind, Kind::found);
    // The members keep the token unmasked in both rounds: they are the product's data, and masking
    // them would falsify it. Masking applies to the text meant for showing.
    EXPECT_EQ(judged.product->members["note"], token);
    if (shown) {
      EXPECT_NE(judged.body, "");
      EXPECT_EQ(judged.body.find(token), std::string::npos) << judged.body;
    } else {
      EXPECT_EQ(judged.body, "");
    }
  }
}

// A Retry-After wait goes by on the run's clock, capped; no other request starts meanwhile.
TEST(MorvServerJudge, RetryWaitHonoursTheCap) {
  Captured io;
  auto canned = std::make_unique<FakeHttpClient>(
      std::deque<HttpResult>{answer(503, "busy", "3600"), answer(201, R"({"id":1})")});
  // Taken before the pointer is moved into the server, which then owns the client. The reference
  // stays valid as long as that server lives, here to the end of the test.
  FakeHttpClient& client = *canned;
  // The client and the console share one simulated clock, so waits pass without real time going
  // by.
  client.clock = &io.now;
  std::vector<std::chrono::steady_clock::time_point> started;
  client.on_start = [&](const HttpRequest&) { started.push_back(io.now); };
  MorvServer::Options options;
  options.max_retry_wait = std::chrono::seconds(1);
  MorvServer server("http://svc", io.console, options, std::move(canned));
  EXPECT_EQ(create(server, {{"sku", "A"}}).kind, Kind::created);
  // The indexes below need both attempts to exist. The service asked for 3600 s and the cap is 1
  // s, so the second start must fall at least 1 s and less than 2 s after the first.
  ASSERT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(client.sent[0].body, client.sent[1].body);
  EXPECT_GE(started[1] - started[0], std::chrono::seconds(1));
  EXPECT_LT(started[1] - started[0], std::chrono::seconds(2));

  // A 429 without Retry-After is judged at once.
  Captured io2;
  MorvServer plain("http://svc", io2.console, {},
                   std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(429, "{}")}));
  Answer refused = create(plain, {{"sku", "A"}});
  EXPECT_EQ(refused.kind, Kind::refused);
  EXPECT_EQ(refused.status, 429);
}

// A stop request during a login's Retry-After wait abandons it silently.
TEST(MorvServerJudge, StopRequestEndsALoginsRetryWait) {
  Captured io;
  auto canned = std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(429, "{}", "30")});
  canned->clock = &io.now;
  base::ManualInterrupts interrupts;
  // Ctrl-C as the answer that asks to wait arrives.
  canned->before_delivery = [&](const HttpRequest&) { interrupts.raise(130); };
  FakeHttpClient& client = *canned;
  MorvServer waiting("http://svc", io.console, {}, std::move(canned));
  waiting.set_interrupts(interrupts, 1);
  EXPECT_EQ(aborted_status([&] { waiting.uat_login("token-that-is-long"); }), 130);
  EXPECT_EQ(client.sent.size(), 1u) << "not sent again";
  // The simulated time is compared with the zero time_point plus 30 s; sitting out the full wait
  // would have moved the clock by that much.
  EXPECT_LT(io.now, std::chrono::steady_clock::time_point{} + std::chrono::seconds(30));
  EXPECT_TRUE(io.err.str().empty());
}

// What a service echoes back never shows a secret, whatever form it takes.
TEST(MorvServerSecrets, EchoedSecretsAreMaskedOrLeftOut) {
  // Each case sends a password in a login, and a canned 400 echoes it in another spelling. Masking
  // has to recognise JSON escapes, percent-encoding with "+" for a space, and hex digits in either
  // case, where 70 40 73 73 spells "p@ss".
  struct Case {
    const char* what;
    std::string password;
    std::string body;  // the refusal the service sends back
    std::string shown;
  } cases[] = {
      {"JSON-escaped", "pa\"ss\\w\n\xc3\xb6rd", R"({"detail":"bad password pa\"ss\\w\n\u00f6rd"})",
       R"({"detail":"bad password ***"})"},
      {"percent-encoded", "p@ss w/rd1", "password=p%40ss+w%2Frd1", "password=***"},
      {"hex-encoded", "p@ss w/rd1", R"({"detail":"bad password 7040737320772F726431"})",
       R"({"detail":"bad password ***"})"},
      {"kept whole across the cut", "secret-x", std::string(290, '.') + "secret-x",
       std::string(290, '.') + "***"},
      {"a part of a long one", "secret-" + std::string(20, 'x'),
       std::string(290, '.') + "SECRET-XXXX",
       "(the answer is left out: it could give away a password or token, or a part of one)"},
      {"too short to mask", "p", R"({"detail":"pp p"})",
       "(the answer is left out: it could give away a password or token shorter than 4 "
       "characters)"},
  };
  // In the long-secret case the body has 290 dots and 11 characters, 301 in all, and holds just
  // the beginning of a 27-character password in capitals. Masking the whole password finds nothing
  // there, so the body is left out entirely. A one-character password is below the 4 needed for
  // masking and has the same effect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Captured io;
    MorvServer server(
        "http://svc", io.console, {},
        std::make_unique<FakeHttpClient>(std::deque<HttpResult>{answer(400, c.body)}));
    EXPECT_EQ(
        ending_of([&] { server.login("me@example.com", c.password); }),
        (Ending{1, "Login failed: POST /api/v2/auth/login/ failed with HTTP 400: " + c.shown}));
  }
}

// The upload loop prints a failure's message as it is: the body's tabs and line breaks become
// spaces there, and a secret with a space spelled that way must not come out of it.
TEST(MorvServerSecrets, FailureMessageHidesASecretSpelledWithOtherWhitespace) {
  Captured io;
  MorvServer server("http://svc", io.console, {},
                    std::make_unique<FakeHttpClient>(std::deque<HttpResult>{
                        answer(200, R"({"token":"session-1"})"),
                        answer(500, "pass\tword1 or pass\nword1 or pass\r\nword1")}));
  server.login("me@example.com", "pass word1");
  // Each tab, line feed and carriage return becomes one space. The first two spellings thus turn
  // into the password and are masked, while "\r\n" gives two spaces and so a different text from
  // the password with its single one.
  EXPECT_EQ(create(server, {{"sku", "A"}}).message,
            "POST /api/v2/products/ failed with HTTP 500: *** or *** or pass  word1");
}

TEST(MorvServerSecrets, SessionTokenWithAControlCharacterIsRefused) {
  Captured io;
  // The raw string leaves the backslashes to the JSON parser, which turns them into a real
  // carriage return and line feed. Sent in a header, such a token would end the Authorization line
  // and begin another header, so the login fails despite its 200.
  MorvServer server("http://svc", io.console, {},
                    std::make_unique<FakeHttpClient>(std::deque<HttpResult>{
                        answer(200, R"({"token":"abcd\r\nX-Injected: yes"})")}));
  EXPECT_EQ(ending_of([&] { server.login("me@example.com", "password"); }),
            (Ending{1,
                    "Login failed: POST /api/v2/auth/login/ answered HTTP 200 with a session "
                    "\"token\" that holds a control character; it cannot be sent in a header."}));
}

}  // namespace
}  // namespace morv::service
