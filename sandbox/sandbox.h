#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace morv::sandbox {

class ConnectionServer;

// The service's one account, its user access token, and the faults to inject. Counts of -1 or
// 0 switch a fault off.
struct Config {
  std::string user = "demo@example.com";
  std::string password = "demo";
  std::string token = "demo-token-0123456789";
  int latency_ms = 0;                      // every response delayed
  std::vector<std::string> existing_skus;  // products present before the run (ids from 1)
  long fail_create_after = -1;             // creates after this many successes get a 500
  long fail_kiv_after = -1;                // likewise for extra content
  long rate_limit_every = 0;               // every Nth request gets 429 with Retry-After: 0
  long drop_after = -1;                    // requests after the Nth: closed unanswered
  int idle_timeout_s = 0;                  // kept-alive connections idle this long are closed
  // A request that arrives while this many are handled gets 429 with Retry-After: 1 at once
  // (no latency; it is not counted in flight).
  int max_in_flight = 0;
  // Create requests the service processes are counted from 1; each one whose number is listed
  // is carried out (the product is created, or refused as it would be) and then its connection
  // is closed without an answer, as when a network loses the reply.
  std::vector<long> lose_create_answer;
  // A create for one of these SKUs gets 400 {"name": ["This product cannot be created."]}
  // (with refusal_names_sku: {"name": ["Product SKU cannot be created."]}, SKU the product's).
  std::vector<std::string> refuse_skus;
  bool refusal_names_sku = false;
  // A create for one of these SKUs gets 429 with Retry-After: 0, every time it comes.
  std::vector<std::string> throttle_skus;
  // A create is carried out this long after it arrives (after latency_ms), even when its client
  // has gone meanwhile: the product then exists though no one saw the answer. stop() cuts the
  // wait short; the create is still carried out.
  int create_latency_ms = 0;
  // Every PATCH gets 405 {"detail": "Method \"PATCH\" not allowed."}.
  bool deny_updates = false;
  // Members the service holds as numbers, as a real service holds a price: on create and PATCH a
  // text that is a plain decimal (-?(0|[1-9][0-9]*)(\.[0-9]+)?) is stored and answered as a JSON
  // number parsed from it ("129.00" becomes 129.0, "129" becomes 129); any other text gets 400
  // {"NAME": ["A valid number is required."]}. Numbers and null are stored as sent.
  std::vector<std::string> numeric_members;
  // Texts of members other than "sku" are stored without the spaces and tabs at either end, as
  // services that tidy what they are given store them ("Chair " held as "Chair").
  bool trim_texts = false;
  // The listing's pages: at most this many products each (and never more than 1000; 0: 1000).
  int page_size_max = 0;
  // The listing answers every product at once, with no "next", as a service that does not page.
  bool no_paging = false;
  // Listing page requests are counted from 1 (the SKU lookups apart); the one numbered
  // `fail_page` gets `fail_page_status` the first `fail_page_times` times it is asked for
  // (-1: every time), as a service that fails half way through a listing.
  long fail_page = 0;
  int fail_page_status = 500;
  int fail_page_times = -1;
  // Set: every request (before anything else is looked at) gets 301 with the Location this base
  // URL followed by the request's path and query, as a service that moved answers.
  std::string redirect_to;
  // Every answer's body is sent compressed with gzip (Content-Encoding: gzip), whatever the
  // request asked for, as a misconfigured front end may send it.
  bool gzip_answers = false;
  // Both set: HTTPS with this certificate chain (PEM, the server's first) and private key.
  std::string tls_certificate;
  std::string tls_key;
};

struct ReceivedRequest {
  std::string method, path, body, authorization;
  std::map<std::string, std::string> headers;  // every header; names in lower case
  std::string target;                          // as sent: the path and query, still percent-encoded
  std::chrono::steady_clock::time_point received_at;
  // When its handler was done (its answer ready), for those counted in flight; else unset.
  std::chrono::steady_clock::time_point answered_at;
  bool throttled = false;  // refused with 429 because max_in_flight were already in flight
};

// The loopback test double of the product service: one account, one company, products in
// memory. Serves on its own threads between start() and stop(); every accessor is thread-safe.
class Sandbox {
 public:
  explicit Sandbox(Config config);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Binds and serves on a thread; returns the bound port (port 0: chosen by the system).
  // Throws std::runtime_error when the address cannot be bound or the TLS files cannot serve.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  // Closes the listening socket and every connection, and joins the threads; idempotent.
  void stop();

  // "http://HOST:PORT" ("https://" with TLS); an IPv6 HOST in brackets ("http://[::1]:PORT").
  std::string url() const;
  // Every request received, in order, the dropped and refused ones included.
  std::vector<ReceivedRequest> requests() const;
  // The listing's "results": every product (those of existing_skus first) in creation order.
  nlohmann::json products() const;
  // Requests received with this method ("PATCH", "DELETE", ...), the dropped and refused ones
  // included.
  std::size_t count_requests(const std::string& method) const;
  // PATCHes carried out (answered 200).
  long updates() const;

  // A product made outside the tool, with members and kiv_data as given ("kiv_data": an object,
  // or null or absent for none); values are stored as given, numbers unconverted. Gets the next
  // id, which it returns. Throws std::invalid_argument without a non-empty text "sku", for a SKU
  // that exists, or for an "id".
  long seed_product(nlohmann::ordered_json product);
  // Lays `members` over the product with this SKU, behind the tool's back ("kiv_data" replaces
  // its extra content); values are stored as given. False when no product has the SKU. Throws
  // std::invalid_argument for an "id" or a "sku" other than the product's.
  bool edit_product(const std::string& sku, const nlohmann::ordered_json& members);
  // Deletes the product with this SKU as a DELETE would; false when no product has it.
  bool remove_product(const std::string& sku);
  // The next `count` extra-content requests get a 500, as from a service that fails now and then.
  void fail_next_kivs(int count);
  // TCP connections accepted so far (counted by the connection loop, exact).
  int accepted_connections() const;
  // TCP connections closed by the sandbox so far (an idle one after idle_timeout_s, for one).
  int closed_connections() const;
  // The most requests handled at once so far: each counts from when its handler starts until
  // its response is ready (latency and holding included); those refused for max_in_flight and
  // the library's own refusals do not count.
  int peak_in_flight() const;
  // Waits until `count` requests are handled at once (true), or `timeout` passes (false).
  bool wait_for_in_flight(int count, std::chrono::milliseconds timeout) const;
  // Waits until no request is handled (true), or `timeout` passes (false): every request
  // received so far has then been carried out, its client still there or not. True at once
  // before a request arrives: wait for it to be in flight first.
  bool wait_for_idle(std::chrono::milliseconds timeout) const;
  // While held, every request admitted waits, counted in flight, before anything else is done
  // with it, until release_responses() or stop(); so a test can have many in flight at once.
  void hold_responses();
  void release_responses();

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Appends to requests(); returns how many came so far.
  std::size_t record(const httplib::Request& req);
  // Records the request and applies the in-flight limit, latency and holding, drop, rate limit
  // and (when `authenticated`) the token check before `handler` runs.
  void serve(const httplib::Request& req, httplib::Response& res, bool authenticated,
             const Handler& handler);
  // Counts the request in flight, or false when max_in_flight are already.
  bool enter();
  // The request numbered `count` (from 1) is done with: its answer is ready.
  void leave(std::size_t count);
  void login(const httplib::Request& req, httplib::Response& res);
  void me(const httplib::Request& req, httplib::Response& res);
  // Counts the create request, waits create_latency_ms, runs add_product, and loses the answer
  // when asked to.
  void create_product(const httplib::Request& req, httplib::Response& res);
  void add_product(const httplib::Request& req, httplib::Response& res);
  // Lays the members sent over the product and answers 200 with it as the listing shows it.
  // 405 with deny_updates; 404 for an id no product has (before the body is read); 400 field
  // errors, all at once, with nothing changed: "sku" or "name" not a non-empty text, a "sku"
  // other than the product's (restating it is accepted and changes nothing), an "id" or
  // "kiv_data" (extra content has its own endpoint), a numeric member that is not a number.
  void update_product(const httplib::Request& req, httplib::Response& res);
  // 204 with no body; 404 for an id no product has (never had, or deleted). The SKU is free
  // again; the id is never given out again.
  void delete_product(const httplib::Request& req, httplib::Response& res);
  void attach_kiv(const httplib::Request& req, httplib::Response& res);
  // ?sku=SKU: the product with exactly that SKU, as {"count", "results"}. Otherwise a keyset
  // page in id order, ?page_size=N (1 to 1000, default 100, cut to page_size_max) and
  // &cursor=C (from the previous page's "next"; one it did not make gets 400), answered as
  // {"count", "next", "results"}; "next" is null on the last page.
  void list_products(const httplib::Request& req, httplib::Response& res);
  // Waits `latency_ms` and while held, cut short by stop().
  void delay();
  // Waits `ms`, cut short by stop().
  void pause(int ms);

  // A product: its id, its members in the order they came ("sku" among them), and its extra
  // content (null when none was attached); `shown`, its JSON text as the listing shows it, made
  // anew at every change, so that a page of 1000 is joined from kept texts rather than rendered
  // and dumped anew.
  struct Product {
    long id;
    nlohmann::ordered_json members;
    nlohmann::ordered_json kiv_data;
    std::string shown;
  };
  // Stores a new product under the next id; the caller holds mutex_ and has checked the SKU.
  Product& insert(nlohmann::ordered_json members, nlohmann::ordered_json kiv_data = nullptr);
  // The product with the id written in the request path, or nullptr; the caller holds mutex_.
  Product* find(const httplib::Request& req);
  // How the listing and the answers show a product: id, members, kiv_data.
  static nlohmann::ordered_json render(const Product& product);
  // The product's `shown` made anew after it changed; the caller holds mutex_.
  static void refresh(Product& product);

  Config config_;
  std::unique_ptr<ConnectionServer> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mutex_;
  // Signalled whenever the in-flight count changes.
  mutable std::condition_variable changed_;
  // Responses were released or the sandbox stops: only the delays wait on it, so a request
  // coming or going does not wake every delayed response.
  std::condition_variable released_;
  bool stopping_ = false;
  bool held_ = false;
  int in_flight_ = 0;
  int peak_in_flight_ = 0;
  std::vector<ReceivedRequest> requests_;
  // By id: ids count from 1 and never repeat, so this is creation order too.
  std::map<long, Product> products_;
  std::map<std::string, long> skus_;  // the id of each product's SKU
  long next_id_ = 1;
  std::set<std::string> sessions_;
  long creates_ = 0;          // successful creates
  long create_requests_ = 0;  // creates processed, whatever the outcome
  long kivs_ = 0;
  long pages_ = 0;                       // listing page requests so far
  int failed_page_times_ = 0;            // how often the failing page was refused
  std::map<std::string, long> cursors_;  // cursor -> the last id of the page it follows
  int kivs_to_fail_ = 0;
  long updates_ = 0;
};

}  // namespace morv::sandbox
