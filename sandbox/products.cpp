#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "answers.h"
#include "connection_server.h"
#include "sandbox.h"

// The product endpoints of the sandbox, and the hooks tests use to change products behind the
// tool's back.
namespace morv::sandbox {
namespace {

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

// gzip at zlib's fastest level, as a service spends little on each page. One is kept per serving
// thread: making zlib's state (some 270 KB, cleared) takes a good part of a page's time, and a
// reset keeps it.
class Gzip {
 public:
  Gzip() {
    // 16 + the window: a gzip wrapper around the deflate stream.
    if (deflateInit2(&zip_, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::runtime_error("zlib cannot compress");
    }
  }
  ~Gzip() { deflateEnd(&zip_); }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  std::string compress(const std::string& text) {
    if (deflateReset(&zip_) != Z_OK) throw std::runtime_error("zlib cannot compress");
    out_.resize(std::max<std::size_t>(out_.size(), deflateBound(&zip_, text.size())));
    zip_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zip_.avail_in = static_cast<uInt>(text.size());
    zip_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zip_.avail_out = static_cast<uInt>(out_.size());
    if (deflate(&zip_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib cannot compress");
    return std::string(out_.data(), zip_.total_out);
  }

 private:
  z_stream zip_{};
  std::string out_;  // room for the largest answer so far, kept
};

// The listing's answer `text` (a JSON object), compressed with gzip when the request accepts it.
// Its type then names its charset, which keeps the HTTP library from compressing it in its own way
// instead: for a client that accepts every encoding, brotli at its slowest level, which takes a
// page of 1000 products half a second.
void reply_listing(const httplib::Request& req, httplib::Response& res, const std::string& text) {
  res.status = 200;
  if (lower_case(req.get_header_value("Accept-Encoding")).find("gzip") == std::string::npos) {
    res.set_content(text, JSON_TYPE);
    return;
  }
  thread_local Gzip gzip;
  res.body = gzip.compress(text);
  res.set_header("Content-Encoding", "gzip");
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

// The listing's body as nlohmann would dump {"count": count, "next": next, "results": [...]}
// (without "next" when `next` is unset), the results being the products' kept texts, in `text`.
void listing_text(std::string& text, std::size_t count,
                  const std::optional<nlohmann::ordered_json>& next,
                  const std::vector<const std::string*>& shown) {
  text = "{\"count\":" + std::to_string(count);
  if (next) text += ",\"next\":" + next->dump();
  text += ",\"results\":[";
  std::size_t size = text.size() + 2;
  for (const std::string* product : shown) size += product->size() + 1;
  text.reserve(size);
  bool first = true;
  for (const std::string* product : shown) {
    if (!first) text += ',';
    first = false;
    text += *product;
  }
  text += "]}";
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
  return insert(std::move(product), std::move(kiv_data)).id;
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
  refresh(product);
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

Sandbox::Product& Sandbox::insert(nlohmann::ordered_json members, nlohmann::ordered_json kiv_data) {
  const long id = next_id_++;
  skus_[members["sku"].get<std::string>()] = id;
  Product& stored =
      products_.emplace(id, Product{id, std::move(members), std::move(kiv_data), {}}).first->second;
  refresh(stored);
  return stored;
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

void Sandbox::refresh(Product& product) { product.shown = render(product).dump(); }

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
    reply(res, 400,
          {{"name",
            {config_.refusal_names_sku ? "Product " + sku + " cannot be created."
                                       : std::string("This product cannot be created.")}}});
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
  res.status = 201;
  res.set_content(insert(std::move(*body)).shown, JSON_TYPE);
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
  refresh(*product);
  ++updates_;
  res.status = 200;
  res.set_content(product->shown, JSON_TYPE);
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
  if ((config_.fail_kiv_after >= 0 && kivs_ >= config_.fail_kiv_after) || kivs_to_fail_ > 0) {
    if (kivs_to_fail_ > 0) --kivs_to_fail_;
    reply_detail(res, 500, "Injected failure: extra content.");
    return;
  }
  ++kivs_;
  product->kiv_data = *body;
  refresh(*product);
  reply(res, 201, {{"id", product->id}, {"kiv_data", *body}});
}

void Sandbox::fail_next_kivs(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  kivs_to_fail_ = count;
}

void Sandbox::list_products(const httplib::Request& req, httplib::Response& res) {
  // Kept per serving thread, with the room of the largest page so far: a page is 300 KB.
  thread_local std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // "?sku=" narrows the listing to the product with exactly that SKU (the library decodes it).
    if (req.has_param("sku")) {
      nlohmann::ordered_json results = nlohmann::ordered_json::array();
      if (auto found = skus_.find(req.get_param_value("sku")); found != skus_.end()) {
        results.push_back(render(products_.at(found->second)));
      }
      reply(res, 200, {{"count", results.size()}, {"results", results}});
      return;
    }
    const long page = ++pages_;
    if (page == config_.fail_page &&
        (config_.fail_page_times < 0 || failed_page_times_ < config_.fail_page_times)) {
      ++failed_page_times_;
      reply_detail(res, config_.fail_page_status, "Injected failure: a listing page.");
      return;
    }
    std::vector<const std::string*> shown_products;
    if (config_.no_paging) {
      for (const auto& [id, product] : products_) shown_products.push_back(&product.shown);
      listing_text(text, shown_products.size(), std::nullopt, shown_products);
    } else {
      long size = 100;
      if (req.has_param("page_size")) {
        const std::string value = req.get_param_value("page_size");
        auto parsed = std::from_chars(value.data(), value.data() + value.size(), size);
        if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() || size < 1) {
          reply_detail(res, 400, "Invalid page size.");
          return;
        }
      }
      size = std::min<long>(size, 1000);
      if (config_.page_size_max > 0) size = std::min<long>(size, config_.page_size_max);
      long after = 0;
      if (req.has_param("cursor")) {
        auto cursor = cursors_.find(req.get_param_value("cursor"));
        if (cursor == cursors_.end()) {
          reply_detail(res, 400, "Invalid cursor.");
          return;
        }
        after = cursor->second;
      }
      // Keyset: the page starts after the last id of the one before, so products created or
      // deleted meanwhile never make a page repeat a product or skip one that is there throughout.
      auto it = products_.upper_bound(after);
      for (; it != products_.end() && static_cast<long>(shown_products.size()) < size; ++it) {
        shown_products.push_back(&it->second.shown);
      }
      nlohmann::ordered_json next = nullptr;
      if (it != products_.end()) {
        const std::string cursor = "c" + std::to_string(cursors_.size() + 1) + "x" +
                                   std::to_string(std::prev(it)->first * 7919 % 104729);
        cursors_[cursor] = std::prev(it)->first;
        next = url() + PRODUCTS_PATH + "?page_size=" + std::to_string(size) + "&cursor=" + cursor;
      }
      listing_text(text, products_.size(), next, shown_products);
    }
  }
  reply_listing(req, res, text);
}

}  // namespace morv::sandbox
