/*
 * Runs an in-memory product service over HTTP or HTTPS whose answers can be delayed, held, refused
 * or dropped on demand. start() binds a ConnectionServer and passes every route through serve(),
 * which records the request, applies the configured faults and the token check, and then calls the
 * route's handler. Server threads and the caller share the request log, products, sessions and
 * counters under mutex_; changed_ wakes those waiting on the in-flight count, released_ those
 * being delayed. stop() must wake the delayed requests before it joins the server's thread. The
 * recorded data outlives the server, so requests() and products() still answer after stop().
 */
#include "sandbox.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "answers.h"
#include "connection_server.h"

namespace morv::sandbox {

// A SKU listed twice gives one product: {"A", "B", "A"} makes A with id 1 and B with id 2.
// insert() wants mutex_ held, but no other thread can reach the object yet.
Sandbox::Sandbox(Config config) : config_(std::move(config)) {
  for (const auto& sku : config_.existing_skus) {
    if (skus_.count(sku) == 0) insert({{"sku", sku}});
  }
}

Sandbox::~Sandbox() { stop(); }

int Sandbox::start(const std::string& host, int port) {
  if (server_) throw std::runtime_error("the sandbox is already started");
  // stop() leaves this true; without the reset, a restarted sandbox would skip every delay and
  // hold.
  stopping_ = false;
  server_ = std::make_unique<ConnectionServer>(config_.idle_timeout_s);
  auto& server = *server_;
  if (!config_.tls_certificate.empty() || !config_.tls_key.empty()) {
    try {
      server.use_tls(config_.tls_certificate, config_.tls_key);
    } catch (...) {
      // A failed start must leave server_ null, or the next start() would throw as already
      // started.
      server_.reset();
      throw;
    }
  }
  server.set_payload_max_length(MAX_BODY_BYTES);
  // The library closes a kept-alive connection after this many requests; the high count leaves
  // closing to the idle timeout and the injected faults.
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(config_.idle_timeout_s > 0 ? config_.idle_timeout_s : 3600);

  const std::string products_path = PRODUCTS_PATH;
  server.Post("/api/v2/auth/login/", [this](const auto& req, auto& res) {
    serve(req, res, false, [this](const auto& q, auto& s) { login(q, s); });
  });
  server.Get("/api/v2/auth/me/", [this](const auto& req, auto& res) {
    serve(req, res, true, [this](const auto& q, auto& s) { me(q, s); });
  });
  server.Post(products_path, [this](const auto& req, auto& res) {
    serve(req, res, true, [this](const auto& q, auto& s) { create_product(q, s); });
  });
  server.Get(products_path, [this](const auto& req, auto& res) {
    serve(req, res, true, [this](const auto& q, auto& s) { list_products(q, s); });
  });
  server.Post(products_path + "([^/]+)/kiv-data/", [this](const auto& req, auto& res) {
    serve(req, res, true, [this](const auto& q, auto& s) { attach_kiv(q, s); });
  });
  server.Patch(products_path + "([^/]+)/", [this](const auto& req, auto& res) {
    serve(req, res, true, [this](const auto& q, auto& s) { update_product(q, s); });
  });
  server.Delete(products_path + "([^/]+)/", [this](const auto& req, auto& res) {
    serve(req, res, true, [this](const auto& q, auto& s) { delete_product(q, s); });
  });
  // Goes through serve() like the real routes, so an unknown path is recorded and meets the same
  // faults. With no token check, it gets 404 rather than 401.
  auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, false, [](const auto&, auto& s) { reply_detail(s, 404, "Not found."); });
  };
  // The library takes the first pattern that matches, in the order of registration, so these
  // catch-alls must come after the real routes.
  server.Get(".*", not_found);
  server.Post(".*", not_found);
  server.Patch(".*", not_found);
  server.Delete(".*", not_found);
  // Refusals of the library itself (413, 400 for a bad request line) come here with no body:
  // recorded and given a JSON body too. Ours already have one.
  server.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                       httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    record(req);
    // The rest of an oversized body may still be arriving, and a kept-alive connection would read
    // it as the next request.
    if (res.status == 413) ConnectionServer::close_after_response();
    reply_detail(res, res.status, res.status == 413 ? "Request body too large." : "Bad request.");
    return httplib::Server::HandlerResponse::Handled;
  }));

  int bound = server.bind(host, port);
  if (bound <= 0) {
    server_.reset();
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  }
  host_ = host;
  port_ = bound;
  // The lambda refers to the object server_ owns, so stop() must join this thread before it resets
  // server_.
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // stop() only works once the listening loop runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void Sandbox::stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that a delay that has just checked the flag cannot start waiting
    // after the notification and miss it.
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  server_->close_connections();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string Sandbox::url() const {
  const bool tls = !config_.tls_certificate.empty() || !config_.tls_key.empty();
  // An IPv6 address goes in brackets, or its colons would read as the port's.
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<ReceivedRequest> Sandbox::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The ordered rendering is dumped and parsed again into plain json, which sorts its keys, so
// comparing the result does not depend on member order.
nlohmann::json Sandbox::products() const {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, product] : products_) results.push_back(render(product));
  return nlohmann::json::parse(results.dump());
}

std::size_t Sandbox::count_requests(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const ReceivedRequest& request) { return request.method == method; }));
}

long Sandbox::updates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return updates_;
}

// The count lives in the server, so it reads 0 before start() and again after stop().
int Sandbox::accepted_connections() const { return server_ ? server_->accepted_connections() : 0; }

int Sandbox::closed_connections() const { return server_ ? server_->closed_connections() : 0; }

int Sandbox::peak_in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_in_flight_;
}

bool Sandbox::wait_for_in_flight(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return in_flight_ >= count; });
}

bool Sandbox::wait_for_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return in_flight_ == 0; });
}

void Sandbox::hold_responses() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void Sandbox::release_responses() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

// Both conditions are checked anew after each wake-up, so a hold that begins during the latency
// still applies. Latency runs from arrival, not from release: with 20 ms of latency, a request
// held for 50 ms goes on as soon as it is released.
void Sandbox::delay() {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(config_.latency_ms, 0));
  // The wait releases the lock: every connection's delay runs at the same time.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (held_) {
      released_.wait(lock);
    } else if (std::chrono::steady_clock::now() < until) {
      released_.wait_until(lock, until);
    } else {
      break;
    }
  }
}

void Sandbox::pause(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate looks at stopping_ alone, so release_responses(), which notifies the same
  // condition, does not shorten this wait.
  released_.wait_until(lock, until, [&] { return stopping_; });
}

bool Sandbox::enter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked and counted under one lock, so two requests cannot both take the last place. With
    // max_in_flight 3, the fourth at once is refused and leaves the peak at 3.
    if (config_.max_in_flight > 0 && in_flight_ >= config_.max_in_flight) return false;
    peak_in_flight_ = std::max(peak_in_flight_, ++in_flight_);
  }
  changed_.notify_all();
  return true;
}

void Sandbox::leave(std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
    // `count` is the number record() returned, from 1, hence the index one lower. Set under the
    // same lock as the decrement, so whoever wait_for_idle() wakes also sees the time.
    requests_[count - 1].answered_at = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

std::size_t Sandbox::record(const httplib::Request& req) {
  std::map<std::string, std::string> headers;
  // Of headers sent more than once, the last one iterated is kept.
  for (const auto& [name, value] : req.headers) headers[lower_case(name)] = value;
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back({req.method,
                       req.path,
                       req.body,
                       req.get_header_value("Authorization"),
                       std::move(headers),
                       req.target,
                       std::chrono::steady_clock::now(),
                       {},
                       false});
  return requests_.size();
}

namespace {

// The body compressed with gzip in place, and the header that says so.
void gzip_body(httplib::Response& res) {
  httplib::detail::gzip_compressor compressor;
  std::string compressed;
  compressor.compress(res.body.data(), res.body.size(), true, [&](const char* data, size_t size) {
    compressed.append(data, size);
    return true;
  });
  res.body = std::move(compressed);
  res.set_header("Content-Encoding", "gzip");
}

}  // namespace

void Sandbox::serve(const httplib::Request& req, httplib::Response& res, bool authenticated,
                    const Handler& handler) {
  std::string authorization = req.get_header_value("Authorization");
  std::size_t count = record(req);
  // Comes before enter(), so a redirected request is neither delayed nor counted in flight.
  if (!config_.redirect_to.empty()) {
    res.set_header("Location", config_.redirect_to + req.target);
    reply_detail(res, 301, "Moved permanently.");
    return;
  }
  if (!enter()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_[count - 1].throttled = true;
    }
    res.set_header("Retry-After", "1");
    reply_detail(res, 429, "Too many requests in flight.");
    return;
  }
  // Its destructor calls leave() on every return below and when a handler throws. It is made only
  // after enter() succeeded, so each increment is matched by one decrement.
  struct Leave {
    Sandbox& sandbox;
    std::size_t count;
    ~Leave() { sandbox.leave(count); }
  } leave_when_done{*this, count};
  delay();
  // `count` covers all recorded requests, refused ones too. With drop_after 1, request 1 is
  // answered and request 2 is dropped, after its delay.
  if (config_.drop_after >= 0 && count > static_cast<std::size_t>(config_.drop_after)) {
    ConnectionServer::drop_current_connection();
    return;
  }
  // With rate_limit_every 2, requests 2, 4, 6 and so on are refused.
  if (config_.rate_limit_every > 0 &&
      count % static_cast<std::size_t>(config_.rate_limit_every) == 0) {
    res.set_header("Retry-After", "0");
    reply_detail(res, 429, "Request was throttled.");
    return;
  }
  if (authenticated) {
    const std::string prefix = "Bearer ";
    if (authorization.empty()) {
      reply_detail(res, 401, "Authentication credentials were not provided.");
      return;
    }
    std::string token = authorization.compare(0, prefix.size(), prefix) == 0
                            ? authorization.substr(prefix.size())
                            : std::string();
    bool known;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      known = token == config_.token || sessions_.count(token) != 0;
    }
    if (!known) {
      reply_detail(res, 401, "Invalid token.");
      return;
    }
  }
  // Called without mutex_ held: handlers such as login() lock it themselves, and it is not
  // recursive.
  handler(req, res);
  if (config_.gzip_answers) gzip_body(res);
}

void Sandbox::login(const httplib::Request& req, httplib::Response& res) {
  auto body = json_object(req, res);
  if (!body || !require_texts(*body, {"email", "password"}, res)) return;
  if ((*body)["email"] != config_.user || (*body)["password"] != config_.password) {
    reply_detail(res, 401, "Unable to log in with provided credentials.");
    return;
  }
  // Held from the count to the insert, so two logins at once cannot get the same number; the first
  // gets "sandbox-session-1".
  std::lock_guard<std::mutex> lock(mutex_);
  std::string session = "sandbox-session-" + std::to_string(sessions_.size() + 1);
  sessions_.insert(session);
  reply(res, 200, {{"token", session}});
}

void Sandbox::me(const httplib::Request&, httplib::Response& res) {
  reply(res, 200, {{"email", config_.user}});
}

}  // namespace morv::sandbox
