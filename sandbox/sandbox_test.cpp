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
#include "test_requests.h"

namespace morv::sandbox {
namespace {

using morv::testing::StartedSandbox;

using namespace morv::sandbox::testing;

// `count` clients, each on a connection of its own, each with one request the sandbox holds in
// flight until release(): `request(i)` sends client i's and returns its status.
class HeldClients {
 public:
  using Request = std::function<int(std::size_t)>;
  // Holding starts before any thread does, so no request can slip through unheld. Each thread
  // writes only its own element of statuses_, which has its full size from the start, so the
  // writes need no lock. `request` is captured by copy because the parameter is gone once the
  // constructor returns, while the threads still run.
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
  // Joins the threads even when a failed ASSERT leaves the test early; destroying a thread that is
  // still joinable would end the process.
  ~HeldClients() { release(); }

  // Waits until every request is in flight at once; false after a minute.
  bool all_in_flight() {
    return service_.sandbox().wait_for_in_flight(static_cast<int>(statuses_.size()),
                                                 std::chrono::minutes(1));
  }
  // Lets the held requests be answered; their statuses (-1: no answer), in client order.
  std::vector<int> release() {
    // Must come before the joins: a held request does not return, so joining first would wait for
    // ever.
    service_.sandbox().release_responses();
    for (auto& thread : threads_) thread.join();
    // With the joined threads gone, a second call, such as the destructor's after a test has
    // called release(), joins nothing and returns the same statuses.
    threads_.clear();
    return statuses_;
  }

 private:
  // Only a reference, so the service must outlive this object: declare it first in the test.
  StartedSandbox& service_;
  std::vector<int> statuses_;
  std::vector<std::thread> threads_;
};

TEST(SandboxConnections, SixtyFourConnectionsAreServedAtOnce) {
  constexpr std::size_t CONNECTIONS = 64;
  Config config;
  config.latency_ms = 20;  // every connection's delay runs at the same time as the others'
  StartedSandbox service(config);
  // The hold is what makes the overlap certain; 20 ms of latency alone could let early clients
  // finish before late ones connect.
  HeldClients clients(service, CONNECTIONS);
  EXPECT_TRUE(clients.all_in_flight());
  EXPECT_EQ(clients.release(), std::vector<int>(CONNECTIONS, 200));
  EXPECT_EQ(service.sandbox().peak_in_flight(), static_cast<int>(CONNECTIONS));
  // Exactly one connection for each client, so no request shared a connection or was tried again
  // on a new one.
  EXPECT_EQ(service.sandbox().accepted_connections(), static_cast<int>(CONNECTIONS));
}

// Three held requests fill the limit, and a fourth is sent while they wait. Its refusal can arrive
// only because serve() calls enter() before delay(); in the other order it would be held as well,
// and this thread would never reach release().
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
  // The refused request is in the log but was never in flight, hence a peak of 3 beside 4 recorded
  // requests.
  EXPECT_EQ(service.sandbox().peak_in_flight(), 3);
  EXPECT_EQ(service.sandbox().requests().size(), 4u);
  // The answered ones have left: room again.
  EXPECT_EQ(send(service.url(), "GET", "/api/v2/auth/me/").status, 200);
}

// Creates are numbered whatever their outcome: A is 1, B is 2, the second A is 3 and C is 4, so B
// and the second A lose their answers. C still gets id 3, as a refused duplicate uses up no id.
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
  // Every client has a SKU of its own, so none is refused as a duplicate and all 16 products must
  // exist: 13 creates answered 201 and 3 carried out unseen. The lambda refers to `service`, which
  // is declared first and so outlives the threads.
  HeldClients clients(service, CONNECTIONS, [&](std::size_t i) {
    nlohmann::ordered_json product = {{"sku", "S" + std::to_string(i)}, {"name", "n"}};
    return send(service.url(), "POST", "/api/v2/products/", product.dump()).status;
  });
  // Waiting for all 16 before the release makes the creates compete, rather than run one after the
  // other.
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
    // Content-Length is the body's size in bytes, so the server knows the request is complete
    // without the connection being closed.
    std::string request =
        "POST /api/v2/products/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        TOKEN +
        "\r\n"
        "Content-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // Nothing is sent on a failed connect. MSG_NOSIGNAL turns a connection closed by the other
    // side into an error, where SIGPIPE would end the test process. True means that the system
    // took the whole request, not that the server has read it, so the tests wait for it to be in
    // flight.
    sent_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(request.size());
  }
  ~RawCreate() { close(); }
  bool sent() const { return sent_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() harmless: the destructor calls it again, and by then the system may
    // have given the same number to another descriptor.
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
    // 600,000 ms, ten minutes.
    config.create_latency_ms = 10 * 60 * 1000;
    StartedSandbox service(config);
    RawCreate client(service.url(), R"({"sku":"A","name":"n"})");
    ASSERT_TRUE(client.sent());
    // The client may go only once the request is in flight; closed earlier, the connection could
    // be gone before the server has handled anything.
    ASSERT_TRUE(service.sandbox().wait_for_in_flight(1, std::chrono::minutes(1)));
    client.close();
    // Still empty, which shows that the wait comes before the product is stored.
    EXPECT_TRUE(service.sandbox().products().empty());
    // Returns only after the server's thread is joined, so the product can be looked for at once,
    // without polling. The products belong to the Sandbox and not to its server, so they can still
    // be read.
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
    // Needed before wait_for_idle(), which is true at once while no request has arrived.
    ASSERT_TRUE(service.sandbox().wait_for_in_flight(1, std::chrono::minutes(1)));
    client.close();
    ASSERT_TRUE(service.sandbox().wait_for_idle(std::chrono::minutes(1)));
    // received_at is taken in record(), before the wait begins, so at least 200 ms must have
    // passed. There is no upper bound, as a slow machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - service.sandbox().requests()[0].received_at,
              std::chrono::milliseconds(LATENCY_MS));
    EXPECT_EQ(service.sandbox().products(), products);
  }
}

TEST(SandboxFaults, InjectedFailuresRateLimitAndDrop) {
  const std::string products = "/api/v2/products/";
  {
    Config config;
    // One create succeeds and the next gets 500. For extra content the allowance is 0, so the very
    // first request fails.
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
    // The first and third requests pass and the second is refused, since only 2 divides by 2.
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
    // Request 1 is answered; 2 and 3 are above the limit and closed unanswered, yet all three are
    // recorded.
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
    // The refusal goes by SKU and not by count, so it holds again after another product was
    // created.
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
    // serve() checks the token before it calls update_product(), so this request gets 401 and not
    // 405.
    EXPECT_EQ(send(service.url(), "PATCH", chair, R"({"name":"x"})", "").status, 401);
    // Product 1 exists and 9 does not; both get 405, as the denial comes before the lookup.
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
  // Every request number is above 0, so all are dropped; likewise every number divides by 1, so
  // the rate limit below refuses all.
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
    // Seeding does not go through HTTP, so the fault under test cannot stop the setup or add to
    // the request counts.
    service.sandbox().seed_product({{"sku", "A"}, {"name", "Chair"}});
    EXPECT_EQ(send(service.url(), "PATCH", chair, R"({"name":"x"})").status, fault.status);
    EXPECT_EQ(send(service.url(), "DELETE", chair).status, fault.status);
    EXPECT_EQ(service.sandbox().products(), unchanged);
    // Both faults strike after record(), so the request is counted although it changed nothing.
    // Exactly 1 also shows that the client did not send it again.
    EXPECT_EQ(service.sandbox().count_requests("PATCH"), 1u);
    EXPECT_EQ(service.sandbox().count_requests("DELETE"), 1u);
  }
}

TEST(SandboxLifecycle, StopClosesKeptAliveConnectionsAtOnce) {
  // Held by pointer, so that the service can be destroyed while the client and its open connection
  // live on.
  auto service = std::make_unique<StartedSandbox>();
  httplib::Client client(service->url());
  client.set_keep_alive(true);
  httplib::Headers auth{{"Authorization", "Bearer " + TOKEN}};
  ASSERT_EQ(client.Get("/api/v2/auth/me/", auth)->status, 200);
  ASSERT_EQ(client.Get("/api/v2/auth/me/", auth)->status, 200);
  // Both requests came over one connection, which proves that it was kept alive and is now idle.
  EXPECT_EQ(service->sandbox().accepted_connections(), 1);
  auto before = std::chrono::steady_clock::now();
  service.reset();  // the client still holds its idle connection open
  // With idle_timeout_s at 0 the server would keep an idle connection for 3600 seconds, so
  // stopping this quickly depends on stop() closing the connections itself.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

// Runs the real program once for each signal. Options given twice add up: "NEVER" comes second and
// is refused, and both numeric members are converted.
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
    // The newline marks the whole line as printed. The port file is read straight afterwards, so
    // the program has to write it before it prints.
    ASSERT_TRUE(child.wait_for_output("\n", std::chrono::seconds(10)));
    std::ifstream file(port_file);
    int port = 0;
    file >> port;
    ASSERT_GT(port, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    // Also catches a port file left from the first round, whose port would not match the one this
    // child printed.
    EXPECT_EQ(child.out(), "listening on " + url + "\n");
    EXPECT_EQ(send(url, "GET", "/api/v2/products/").body,
              R"({"count":0,"next":null,"results":[]})");
    // This refused create is number 1, so the next one is number 2 and loses its answer. That one
    // is still carried out and takes id 1, which is why P gets id 2.
    EXPECT_EQ(send(url, "POST", "/api/v2/products/", R"({"sku":"NEVER","name":"n"})").status, 400);
    EXPECT_EQ(send(url, "POST", "/api/v2/products/", R"({"sku":"YES","name":"n"})").status, -1);
    // The numeric members turn the text "1.50" into the number 1.5 and "2" into 2.
    EXPECT_EQ(send(url, "POST", "/api/v2/products/",
                   R"({"sku":"P","name":"n","price":"1.50","weight":"2"})")
                  .body,
              R"({"id":2,"sku":"P","name":"n","price":1.5,"weight":2,"kiv_data":null})");
    EXPECT_EQ(send(url, "PATCH", "/api/v2/products/2/", R"({"name":"m"})").status, 405);
    child.send_signal(sig);
    // A signal has to end in a normal exit with code 0, not in the process being killed by it.
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
  }
}

// An IPv6 address is written in brackets, so the URL reads back with its port: in url() and in
// the binary's listening line (the loopback ::1; skipped where the machine has no IPv6).
TEST(SandboxBinary, Ipv6AddressIsWrittenInBrackets) {
  // Started directly, as the test needs to choose the address and to catch the failed bind.
  Sandbox direct(Config{});
  try {
    direct.start("::1", 0);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const std::string prefix = "http://[::1]:";
  // rfind() with position 0 can match only at the start, so 0 means that the URL begins with the
  // prefix.
  ASSERT_EQ(direct.url().rfind(prefix, 0), 0u) << direct.url();
  EXPECT_EQ(send(direct.url(), "GET", "/api/v2/auth/me/").status, 200);
  direct.stop();

  morv::testing::ScopedTempDir dir;
  morv::testing::Subprocess::Options options;
  options.args = {"--host", "::1", "--port", "0", "--port-file", dir.file("port")};
  morv::testing::Subprocess child(MORV_SANDBOX_BIN, options);
  ASSERT_TRUE(child.wait_for_output("\n", std::chrono::seconds(10)));
  int port = 0;
  std::ifstream(dir.file("port")) >> port;
  // The port stays 0 when the file is missing or holds no number.
  ASSERT_GT(port, 0);
  EXPECT_EQ(child.out(), "listening on " + prefix + std::to_string(port) + "\n");
  // The bracketed URL is used for a real request, so it has to work as an address and not just
  // look right in the output.
  EXPECT_EQ(send(prefix + std::to_string(port), "GET", "/api/v2/products/").body,
            R"({"count":0,"next":null,"results":[]})");
  child.send_signal(SIGTERM);
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace morv::sandbox
