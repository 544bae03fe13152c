#include "sandbox.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "connection_server.h"

namespace morv::sandbox {
namespace {

constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
constexpr const char* JSON_TYPE = "application/json";
const char* const PRODUCTS_PATH = "/api/v2/products/";

std::string lower_case(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

template <typename T>
bool contains(const std::vector<T>& values, const T& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

void reply(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), JSON_TYPE);
}

void reply_detail(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, {{"detail", text}});
}

// The body as a JSON object, or a 400 already written and nullopt.
std::optional<nlohmann::ordered_json> json_object(const httplib::Request& req,
                                                  httplib::Response& res) {
  auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    reply_detail(res, 400, "JSON parse error: the body is not valid JSON.");
    return std::nullopt;
  }
  if (!body.is_object()) {
    reply_detail(res, 400, "Invalid data: expected a JSON object.");
    return std::nullopt;
  }
  return body;
}

// Field errors in the service's style: {"field": ["message"]}, or nothing when all are texts.
bool require_texts(const nlohmann::ordered_json& body, std::initializer_list<const char*> fields,
                   httplib::Response& res) {
  nlohmann::ordered_json errors = nlohmann::ordered_json::object();
  for (const char* field : fields) {
    auto it = body.find(field);
    if (it == body.end() || it->is_null()) {
      errors[field] = {"This field is required."};
    } else if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      errors[field] = {"This field must be a non-empty text."};
    }
  }
  if (errors.empty()) return true;
  reply(res, 400, errors);
  return false;
}

// A plain decimal: -?(0|[1-9][0-9]*)(\.[0-9]+)?. Checked by hand: std::regex recurses once per
// character and a long enough text in a request would exhaust the worker's stack.
bool is_plain_decimal(const std::string& text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = text.compare(0, 1, "-") == 0 ? 1 : 0;
  const std::size_t integer = i;
  while (i < text.size() && digit(text[i])) ++i;
  if (i == integer || (text[integer] == '0' && i - integer > 1)) return false;
  if (i == text.size()) return true;
  if (text[i] != '.' || ++i == text.size()) return false;
  while (i < text.size() && digit(text[i])) ++i;
  return i == text.size();
}

// A product's members as a create (`partial` false) or a PATCH sends them: "sku" and "name" stay
// non-empty texts (a create must send them), and the text of a numeric member that is a plain
// decimal becomes the number it writes. The field errors in the service's style; empty when
// there are none, and only then are the members converted.
nlohmann::ordered_json check_members(nlohmann::ordered_json& body, bool partial,
                                     const std::vector<std::string>& numeric_members,
                                     bool trim_texts) {
  nlohmann::ordered_json errors = nlohmann::ordered_json::object();
  for (const char* field : {"sku", "name"}) {
    auto it = body.find(field);
    if (it == body.end() || (it->is_null() && !partial)) {
      if (!partial) errors[field] = {"This field is required."};
    } else if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      errors[field] = {"This field must be a non-empty text."};
    }
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> numbers;
  for (const auto& [key, value] : body.items()) {
    if (!contains(numeric_members, key) || value.is_null() || value.is_number()) continue;
    // A decimal beyond a double's range does not parse.
    auto number =
        value.is_string() && is_plain_decimal(value.get_ref<const std::string&>())
            ? nlohmann::ordered_json::parse(value.get_ref<const std::string&>(), nullptr, false)
            : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    if (number.is_discarded()) {
      errors[key] = {"A valid number is required."};
    } else {
      numbers.emplace_back(key, std::move(number));
    }
  }
  if (errors.empty()) {
    for (auto& [key, number] : numbers) body[key] = std::move(number);
    if (trim_texts) {
      for (auto it = body.begin(); it != body.end(); ++it) {
        if (it.key() == "sku" || !it->is_string()) continue;
        std::string& text = it->get_ref<std::string&>();
        const std::size_t first = text.find_first_not_of(" \t");
        text = first == std::string::npos
                   ? std::string()
                   : text.substr(first, text.find_last_not_of(" \t") - first + 1);
      }
    }
  }
  return errors;
}

}  // namespace

Sandbox::Sandbox(Config config) : config_(std::move(config)) {
  for (const auto& sku : config_.existing_skus) {
    if (skus_.count(sku) == 0) insert({{"sku", sku}});
  }
}

Sandbox::~Sandbox() { stop(); }

int Sandbox::start(const std::string& host, int port) {
  if (server_) throw std::runtime_error("the sandbox is already started");
  stopping_ = false;
  server_ = std::make_unique<ConnectionServer>(config_.idle_timeout_s);
  auto& server = *server_;
  if (!config_.tls_certificate.empty() || !config_.tls_key.empty()) {
    try {
      server.use_tls(config_.tls_certificate, config_.tls_key);
    } catch (...) {
      server_.reset();
      throw;
    }
  }
  server.set_payload_max_length(MAX_BODY_BYTES);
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
  auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, false, [](const auto&, auto& s) { reply_detail(s, 404, "Not found."); });
  };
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
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // stop() only works once the listening loop runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void Sandbox::stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  return (tls ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

std::vector<ReceivedRequest> Sandbox::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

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

long Sandbox::seed_product(nlohmann::ordered_json product) {
  auto sku = product.find("sku");
  if (!product.is_object() || sku == product.end() || !sku->is_string() ||
      sku->get_ref<const std::string&>().empty()) {
    throw std::invalid_argument("seed_product: a product needs a non-empty text \"sku\"");
  }
  if (product.contains("id"))
    throw std::invalid_argument("seed_product: ids are the sandbox's own");
  nlohmann::ordered_json kiv_data = nullptr;
  if (auto kiv = product.find("kiv_data"); kiv != product.end()) {
    kiv_data = *kiv;
    product.erase(kiv);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (skus_.count(product["sku"].get<std::string>()) != 0) {
    throw std::invalid_argument("seed_product: the SKU exists: " + product["sku"].dump());
  }
  Product& stored = insert(std::move(product));
  stored.kiv_data = std::move(kiv_data);
  return stored.id;
}

bool Sandbox::edit_product(const std::string& sku, const nlohmann::ordered_json& members) {
  if (!members.is_object() || members.contains("id") ||
      (members.contains("sku") && members["sku"] != sku)) {
    throw std::invalid_argument("edit_product: an object of members, without id or another sku");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = skus_.find(sku);
  if (found == skus_.end()) return false;
  Product& product = products_.at(found->second);
  for (const auto& [key, value] : members.items()) {
    (key == "kiv_data" ? product.kiv_data : product.members[key]) = value;
  }
  return true;
}

bool Sandbox::remove_product(const std::string& sku) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = skus_.find(sku);
  if (found == skus_.end()) return false;
  products_.erase(found->second);
  skus_.erase(found);
  return true;
}

Sandbox::Product& Sandbox::insert(nlohmann::ordered_json members) {
  const long id = next_id_++;
  skus_[members["sku"].get<std::string>()] = id;
  return products_.emplace(id, Product{id, std::move(members), nullptr}).first->second;
}

Sandbox::Product* Sandbox::find(const httplib::Request& req) {
  // Ids are written in plain decimal.
  const std::string text = req.matches[1].str();
  long id = 0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), id);
  if (parsed.ec != std::errc() || std::to_string(id) != text) return nullptr;
  auto found = products_.find(id);
  return found == products_.end() ? nullptr : &found->second;
}

nlohmann::ordered_json Sandbox::render(const Product& product) {
  nlohmann::ordered_json shown = {{"id", product.id}};
  for (const auto& [key, value] : product.members.items()) shown[key] = value;
  shown["kiv_data"] = product.kiv_data;
  return shown;
}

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
  released_.wait_until(lock, until, [&] { return stopping_; });
}

bool Sandbox::enter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    requests_[count - 1].answered_at = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

std::size_t Sandbox::record(const httplib::Request& req) {
  std::map<std::string, std::string> headers;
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

void Sandbox::serve(const httplib::Request& req, httplib::Response& res, bool authenticated,
                    const Handler& handler) {
  std::string authorization = req.get_header_value("Authorization");
  std::size_t count = record(req);
  if (!enter()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_[count - 1].throttled = true;
    }
    res.set_header("Retry-After", "1");
    reply_detail(res, 429, "Too many requests in flight.");
    return;
  }
  struct Leave {
    Sandbox& sandbox;
    std::size_t count;
    ~Leave() { sandbox.leave(count); }
  } leave_when_done{*this, count};
  delay();
  if (config_.drop_after >= 0 && count > static_cast<std::size_t>(config_.drop_after)) {
    ConnectionServer::drop_current_connection();
    return;
  }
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
  handler(req, res);
}

void Sandbox::login(const httplib::Request& req, httplib::Response& res) {
  auto body = json_object(req, res);
  if (!body || !require_texts(*body, {"email", "password"}, res)) return;
  if ((*body)["email"] != config_.user || (*body)["password"] != config_.password) {
    reply_detail(res, 401, "Unable to log in with provided credentials.");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::string session = "sandbox-session-" + std::to_string(sessions_.size() + 1);
  sessions_.insert(session);
  reply(res, 200, {{"token", session}});
}

void Sandbox::me(const httplib::Request&, httplib::Response& res) {
  reply(res, 200, {{"email", config_.user}});
}

void Sandbox::create_product(const httplib::Request& req, httplib::Response& res) {
  long number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    number = ++create_requests_;
  }
  // The handler runs on whether or not the client is still there: a create committed after
  // its client went away.
  pause(config_.create_latency_ms);
  add_product(req, res);
  if (contains(config_.lose_create_answer, number)) ConnectionServer::drop_current_connection();
}

void Sandbox::add_product(const httplib::Request& req, httplib::Response& res) {
  auto body = json_object(req, res);
  if (!body) return;
  auto errors = check_members(*body, false, config_.numeric_members, config_.trim_texts);
  if (!errors.empty()) {
    reply(res, 400, errors);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (config_.fail_create_after >= 0 && creates_ >= config_.fail_create_after) {
    reply_detail(res, 500, "Injected failure: product creation.");
    return;
  }
  const std::string& sku = (*body)["sku"].get_ref<const std::string&>();
  if (contains(config_.throttle_skus, sku)) {
    res.set_header("Retry-After", "0");
    reply_detail(res, 429, "Request was throttled.");
    return;
  }
  if (contains(config_.refuse_skus, sku)) {
    reply(res, 400, {{"name", {"This product cannot be created."}}});
    return;
  }
  if (skus_.count(sku) != 0) {
    reply(res, 400, {{"sku", {"SKU must be unique within this company."}}});
    return;
  }
  ++creates_;
  // The id and extra content are the service's own; a create cannot set them.
  body->erase("id");
  body->erase("kiv_data");
  reply(res, 201, render(insert(std::move(*body))));
}

void Sandbox::update_product(const httplib::Request& req, httplib::Response& res) {
  if (config_.deny_updates) {
    reply_detail(res, 405, "Method \"PATCH\" not allowed.");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Product* product = find(req);
  if (product == nullptr) {
    reply_detail(res, 404, "Not found.");
    return;
  }
  auto body = json_object(req, res);
  if (!body) return;
  auto errors = check_members(*body, true, config_.numeric_members, config_.trim_texts);
  // Restating the SKU changes nothing and is accepted; a new one is refused.
  auto sku = body->find("sku");
  if (sku != body->end() && !errors.contains("sku") && *sku != product->members["sku"]) {
    errors["sku"] = {"The SKU of a product cannot be changed."};
  }
  if (body->contains("id")) errors["id"] = {"This field cannot be changed."};
  if (body->contains("kiv_data")) {
    errors["kiv_data"] = {"Extra content is changed through its own endpoint."};
  }
  if (!errors.empty()) {
    reply(res, 400, errors);
    return;
  }
  for (const auto& [key, value] : body->items()) product->members[key] = value;
  ++updates_;
  reply(res, 200, render(*product));
}

void Sandbox::delete_product(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  Product* product = find(req);
  if (product == nullptr) {
    reply_detail(res, 404, "Not found.");
    return;
  }
  // The SKU is free again; the id is never given out again.
  skus_.erase(product->members["sku"].get<std::string>());
  products_.erase(product->id);
  res.status = 204;
}

void Sandbox::attach_kiv(const httplib::Request& req, httplib::Response& res) {
  auto body = json_object(req, res);
  if (!body) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Product* product = find(req);
  if (product == nullptr) {
    reply_detail(res, 404, "Not found.");
    return;
  }
  if (config_.fail_kiv_after >= 0 && kivs_ >= config_.fail_kiv_after) {
    reply_detail(res, 500, "Injected failure: extra content.");
    return;
  }
  ++kivs_;
  product->kiv_data = *body;
  reply(res, 201, {{"id", product->id}, {"kiv_data", *body}});
}

void Sandbox::list_products(const httplib::Request& req, httplib::Response& res) {
  // "?sku=" narrows the listing to the product with exactly that SKU (the library decodes it).
  const bool filtered = req.has_param("sku");
  const std::string sku = req.get_param_value("sku");
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!filtered) {
    for (const auto& [id, product] : products_) results.push_back(render(product));
  } else if (auto found = skus_.find(sku); found != skus_.end()) {
    results.push_back(render(products_.at(found->second)));
  }
  reply(res, 200, {{"count", results.size()}, {"results", results}});
}

}  // namespace morv::sandbox
