#include "service/morv_server.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/run_aborted.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/version.h"
#include "service/curl_http_client.h"
#include "service/duplicate_refusal.h"
#include "service/json_members.h"
#include "service/listing_reading.h"
#include "service/server_url.h"

namespace morv::service {

using base::RunAborted;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t MAX_BODY_CHARS = 300;
constexpr const char* LOGIN_PATH = "/api/v2/auth/login/";
constexpr const char* ME_PATH = "/api/v2/auth/me/";
constexpr const char* PRODUCTS_PATH = "/api/v2/products/";
// How often a waiting login looks at the stop requests once the wake-up descriptor can no
// longer tell it (it stays readable after the first request).
constexpr std::chrono::milliseconds STOP_POLL{100};

// The body on one line, at most MAX_BODY_CHARS characters (UTF-8 code points; a byte that is
// not UTF-8 counts as one); a cut is marked with "..." inside that length.
std::string shortened(std::string_view body) {
  if (body.empty()) return "(empty body)";
  const std::size_t chars = base::utf8_length(body);
  const bool cut = chars > MAX_BODY_CHARS;
  std::string out(cut ? base::utf8_prefix(body, MAX_BODY_CHARS - 3) : body);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return cut ? out + "..." : out;
}

// A document as the request body: UTF-8 JSON, members in order. Invalid UTF-8 (the input was
// decoded already; a typed answer might not be) is replaced rather than thrown.
std::string to_body(const ordered_json& document) {
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The client given, or libcurl's for `server_url`; `adds_authorities` tells whether that one
// trusts authorities besides the system's for the service's requests.
std::unique_ptr<HttpClient> client_or_curl(std::unique_ptr<HttpClient> client,
                                           const MorvServerOptions& options,
                                           const ProxyChoice& proxy, const std::string& server_url,
                                           bool& adds_authorities) {
  if (client) return client;
  auto curl = std::make_unique<CurlHttpClient>(
      options.connect_timeout, options.request_timeout, CurlHttpClient::MAX_BODY,
      CurlHttpClient::Network{proxy.proxy, proxy.shown, options.ca_file});
  adds_authorities = curl->adds_authorities_for(server_url);
  return curl;
}

bool success_status(long status) { return status >= 200 && status < 300; }

// The header lines of a request: what every request carries, the body's type for a method that
// sends one, and the credentials once there are some.
HeaderLines header_lines(bool with_body, const std::string& authorization) {
  std::vector<std::string> lines = {"Accept: application/json",
                                    std::string("User-Agent: morv-upload/") + base::version()};
  if (with_body) lines.push_back("Content-Type: application/json");
  if (!authorization.empty()) lines.push_back(authorization);
  return std::make_shared<const std::vector<std::string>>(std::move(lines));
}

}  // namespace

MorvServer::MorvServer(std::string_view server, base::Console& console, const Options& options,
                       std::unique_ptr<HttpClient> client)
    : server_url_(form_server_url(server)),
      console_(console),
      options_(options),
      proxy_(client ? ProxyChoice{} : choose_proxy(server_url_, ::getenv)),
      client_(client_or_curl(std::move(client), options, proxy_, server_url_,
                             trusts_added_authorities_)),
      pool_(*client_, console, {options.jobs, options.max_retry_wait, 5}) {
  set_authorization("");
}

MorvServer::~MorvServer() = default;

void MorvServer::set_authorization(const std::string& authorization) {
  get_headers_ = header_lines(false, authorization);
  send_headers_ = header_lines(true, authorization);
}

void MorvServer::set_interrupts(const base::Interrupts& interrupts, int abandon_at) {
  interrupts_ = &interrupts;
  abandon_at_ = abandon_at;
}

void MorvServer::login(const std::string& user, const std::string& password) {
  if (!proxy_.problem.empty()) fail("Login failed: " + proxy_.problem);
  secrets_.add(password);
  const Sent sent{Kind::login, "POST", LOGIN_PATH, ""};
  const Tag tag = next_own_tag_++;
  start(tag, sent, to_body(ordered_json{{"email", user}, {"password", password}}),
        header_lines(true, ""));
  HttpResult result = await(tag);
  const Answer answer = judged(sent, result);
  if (answer.kind == Answer::Kind::no_answer) fail("Login failed: " + answer.message);
  if (result.status == 401) {
    fail(
        fmt::format("Login failed: the service refused the e-mail or password (POST {}, HTTP 401).",
                    LOGIN_PATH));
  }
  if (result.status != 200) {
    fail("Login failed: " + failure_message(sent, result, shown_result(result)) +
         not_found_hint(result.status));
  }
  std::string token;
  if (auto body = json_members(result.body, {"token"})) {
    auto it = body->find("token");
    if (it != body->end() && it->is_string()) token = it->get<std::string>();
  }
  secrets_.add(token);
  if (token.empty()) {
    fail(fmt::format("Login failed: POST {} answered HTTP 200 without a session \"token\": {}",
                     LOGIN_PATH, shown_result(result)));
  }
  // It goes into a header line of every later request: a line break would add headers.
  if (base::has_control_character(token)) {
    fail(fmt::format(
        "Login failed: POST {} answered HTTP 200 with a session \"token\" that holds a control "
        "character; it cannot be sent in a header.",
        LOGIN_PATH));
  }
  set_authorization("Authorization: Bearer " + token);
}

void MorvServer::uat_login(const std::string& token) {
  if (!proxy_.problem.empty()) fail("Login failed: " + proxy_.problem);
  secrets_.add(token);
  const std::string authorization = "Authorization: Bearer " + token;
  const Sent sent{Kind::login, "GET", ME_PATH, ""};
  const Tag tag = next_own_tag_++;
  start(tag, sent, "", header_lines(false, authorization));
  HttpResult result = await(tag);
  const Answer answer = judged(sent, result);
  if (answer.kind == Answer::Kind::no_answer) fail("Login failed: " + answer.message);
  if (result.status == 401) {
    fail(fmt::format(
        "Login failed: the service refused the user access token {} (GET {}, HTTP 401).",
        base::Secret(token).hint(), ME_PATH));
  }
  if (result.status != 200) {
    fail("Login failed: " + failure_message(sent, result, shown_result(result)) +
         not_found_hint(result.status));
  }
  set_authorization(authorization);
}

void MorvServer::start(Tag tag, Sent sent, std::string body, HeaderLines headers, bool listing) {
  HttpRequest request;
  request.method = sent.method;
  request.url = server_url_ + sent.path;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.compressed = listing;
  request.repeatable = listing;
  // The label is only ever shown in the trace.
  std::string label = console_.verbose() ? sent.method + " " + sent.path : std::string();
  requests_[tag] = std::move(sent);
  pool_.submit(tag, std::move(request), std::move(label));
}

void MorvServer::start_create(Tag tag, const ordered_json& post_data) {
  start(tag, {Kind::create, "POST", PRODUCTS_PATH, ""}, to_body(post_data), send_headers_);
}

void MorvServer::start_kiv(Tag tag, const ProductId& id, const ordered_json& kiv_data) {
  start(tag,
        {Kind::kiv, "POST",
         fmt::format("{}{}/kiv-data/", PRODUCTS_PATH, url_path_segment(id.str())), ""},
        to_body(kiv_data), send_headers_);
}

void MorvServer::start_lookup(Tag tag, std::string_view sku, bool body_shown) {
  start(tag,
        {Kind::lookup, "GET", fmt::format("{}?sku={}", PRODUCTS_PATH, url_path_segment(sku)),
         std::string(sku), body_shown},
        "", get_headers_);
}

void MorvServer::start_update(Tag tag, const ProductId& id, const ordered_json& members) {
  start(
      tag,
      {Kind::update, "PATCH", fmt::format("{}{}/", PRODUCTS_PATH, url_path_segment(id.str())), ""},
      to_body(members), send_headers_);
}

void MorvServer::start_delete(Tag tag, const ProductId& id) {
  start(
      tag,
      {Kind::remove, "DELETE", fmt::format("{}{}/", PRODUCTS_PATH, url_path_segment(id.str())), ""},
      "", send_headers_);
}

std::optional<std::string> MorvServer::page_path(const std::string& next) const {
  // The base URL's own path stays; the page names the rest.
  const std::optional<std::string> at = same_origin_path(server_url_, next);
  const std::optional<std::string> base = same_origin_path(server_url_, server_url_);
  if (!at || !base || at->compare(0, base->size(), *base) != 0 ||
      (base->size() > 1 && at->size() > base->size() && (*at)[base->size()] != '/')) {
    return std::nullopt;
  }
  return at->substr(base->size() == 1 ? 0 : base->size());
}

void MorvServer::start_page(Tag tag, const std::string& next, std::size_t page_size) {
  std::string path = fmt::format("{}?page_size={}", PRODUCTS_PATH, page_size);
  if (!next.empty()) {
    std::optional<std::string> below = page_path(next);
    if (!below) throw std::invalid_argument("a next page not on the service");
    path = std::move(*below);
  }
  start(tag, {Kind::page, "GET", path, ""}, "", get_headers_, true);
}

std::vector<std::pair<MorvServer::Tag, Answer>> MorvServer::wait(std::chrono::milliseconds timeout,
                                                                 int wake_fd) {
  std::vector<std::pair<Tag, Answer>> answers;
  for (RequestPool::Answer& done : pool_.wait(timeout, wake_fd)) {
    auto request = requests_.find(done.tag);
    if (request == requests_.end()) continue;
    const Sent sent = std::move(request->second);
    requests_.erase(request);
    answers.emplace_back(done.tag, judged(sent, std::move(done.result)));
  }
  return answers;
}

void MorvServer::forget(const std::vector<Tag>& tags) {
  for (Tag tag : tags) requests_.erase(tag);
}

std::vector<MorvServer::Tag> MorvServer::cancel_queued() {
  std::vector<Tag> dropped = pool_.drop_queued();
  forget(dropped);
  return dropped;
}

std::vector<MorvServer::Tag> MorvServer::cancel_queued(const std::function<bool(Tag)>& which) {
  std::vector<Tag> dropped = pool_.drop_queued(which);
  forget(dropped);
  return dropped;
}

void MorvServer::abandon(Tag tag) {
  pool_.abandon(tag);
  requests_.erase(tag);
}

void MorvServer::abandon_all() {
  forget(pool_.abandon_all());
  forget(pool_.drop_queued());
}

HttpResult MorvServer::await(Tag tag) {
  for (;;) {
    const bool watched = interrupts_ != nullptr;
    if (watched && interrupts_->count() >= abandon_at_) {
      abandon_all();
      throw RunAborted::interrupted(interrupts_->exit_status());
    }
    // Before the first stop request its wake-up descriptor ends the wait at once; after it,
    // the wait is cut into short slices.
    const bool wake = watched && interrupts_->count() == 0;
    for (RequestPool::Answer& done : pool_.wait(wake ? std::chrono::milliseconds(1000) : STOP_POLL,
                                                wake ? interrupts_->wake_fd() : -1)) {
      if (done.tag != tag) continue;
      requests_.erase(tag);
      return std::move(done.result);
    }
  }
}

Answer MorvServer::judged(const Sent& sent, HttpResult result) const {
  Answer answer;
  // The proxy refused the request (or its tunnel): the service never saw it.
  if (result.proxy_refusal != 0) {
    answer.kind = Answer::Kind::no_answer;
    answer.message = masked(proxy_refusal_message(sent, result));
    return answer;
  }
  if (result.outcome == HttpResult::Outcome::transport_error) {
    answer.kind = Answer::Kind::no_answer;
    answer.message =
        masked(fmt::format("{} {} failed: no response from {}: {}", sent.method, sent.path,
                           server_url_, result.error.empty() ? "no response" : result.error));
    return answer;
  }
  answer.status = result.status;
  if (sent.kind == Kind::page) return judged_page(sent, std::move(result));
  // The body as a report shows it, worked out only for the kinds a report shows it for: it
  // searches the whole answer for echoed secrets, which a created product or an accepted
  // request (nearly every answer of a run) would pay for and never show. Each ends the judging:
  // the answer is moved out, never copied (a found product's document with it).
  auto ending = [&](Answer::Kind kind) {
    answer.kind = kind;
    if (sent.body_shown) answer.body = shown_result(result);
    return std::move(answer);
  };
  auto refused = [&](auto message_with_body) {
    answer.kind = Answer::Kind::refused;
    answer.body = shown_result(result);
    answer.message = message_with_body(answer.body);
    return std::move(answer);
  };
  auto failure = [&](const std::string& shown) { return failure_message(sent, result, shown); };
  const bool success = success_status(result.status);
  if ((sent.kind == Kind::update || sent.kind == Kind::remove) && result.status == 404) {
    Answer gone = ending(Answer::Kind::not_found);
    gone.message = failure(gone.body);
    return gone;
  }
  // A deletion needs no body: "204 No Content" is its usual answer.
  if (sent.kind == Kind::remove && success) {
    answer.kind = Answer::Kind::accepted;
    return answer;
  }
  // Only what the judging reads is built: a create's "id" (and the "sku" list of a duplicate
  // refusal), a lookup's "results"; the other answers need only be a JSON object.
  const bool create = sent.kind == Kind::create;
  std::optional<ordered_json> body;
  if (success || (create && result.status == 400)) {
    body = create                      ? json_members(result.body, {"id", "sku"})
           : sent.kind == Kind::lookup ? lookup_results(result.body)
                                       : json_members(result.body, {});
  }
  if (create && is_duplicate_refusal(result.status, body)) return ending(Answer::Kind::duplicate);
  if (!success || !body) return refused(failure);
  switch (sent.kind) {
    case Kind::login:
    case Kind::kiv:
    case Kind::update:
    case Kind::remove:
    case Kind::page:  // judged apart
      answer.kind = Answer::Kind::accepted;
      return answer;
    case Kind::create: {
      auto id = body->find("id");
      if (id != body->end() && id->is_string() &&
          (id->get_ref<const std::string&>() == "." || id->get_ref<const std::string&>() == "..")) {
        return refused([&](const std::string& shown) {
          return fmt::format(
              "{} {} failed: HTTP {} with a product \"id\" that cannot name a product (\"{}\"): {}",
              sent.method, sent.path, result.status, id->get_ref<const std::string&>(), shown);
        });
      }
      answer.id = id != body->end() ? usable_id(*id) : std::nullopt;
      if (!answer.id) {
        return refused([&](const std::string& shown) {
          return fmt::format("{} {} failed: HTTP {} without a product \"id\": {}", sent.method,
                             sent.path, result.status, shown);
        });
      }
      answer.kind = Answer::Kind::created;
      return answer;
    }
    case Kind::lookup: {
      auto results = body->find("results");
      if (results == body->end() || !results->is_array()) {
        return refused([&](const std::string& shown) {
          return fmt::format("{} {} failed: HTTP {} without a list of \"results\": {}", sent.method,
                             sent.path, result.status, shown);
        });
      }
      for (auto& listed : *results) {
        if (!listed.is_object()) continue;
        auto sku = listed.find("sku");
        if (sku == listed.end() || !sku->is_string() ||
            sku->get_ref<const std::string&>() != sent.sku) {
          continue;
        }
        auto id = listed.find("id");
        std::optional<ProductId> usable = id != listed.end() ? usable_id(*id) : std::nullopt;
        if (!usable) {
          return refused([&](const std::string& shown) {
            return fmt::format("{} {} failed: HTTP {} with a product that has no usable \"id\": {}",
                               sent.method, sent.path, result.status, shown);
          });
        }
        ProductState state = listed_product(*usable, std::move(listed));
        answer.id = state.id;
        answer.product = std::move(state);
        return ending(Answer::Kind::found);
      }
      return ending(Answer::Kind::not_found);
    }
  }
  return answer;
}

std::optional<ordered_json> MorvServer::lookup_results(std::string_view body) const {
  if (!page_reader_) page_reader_ = std::make_unique<PageReader>();
  if (!page_reader_->read(body)) return json_members(body, {"results"});
  ordered_json members = ordered_json::object();
  if (auto results = page_reader_->member("results")) members["results"] = std::move(*results);
  return members;
}

Answer MorvServer::judged_page(const Sent& sent, HttpResult result) const {
  Answer answer;
  answer.status = result.status;
  if (!success_status(result.status)) {
    answer.kind = Answer::Kind::refused;
    // A listing asks for compression and libcurl decodes it: the body is text.
    answer.body = shown_body(result.body);
    answer.message = failure_message(sent, result, answer.body);
    return answer;
  }
  answer.kind = Answer::Kind::page;
  answer.page_body = PageBody{sent.path, std::move(result.body)};
  return answer;
}

std::optional<std::string> MorvServer::next_hint(const Answer& came) const {
  if (came.kind != Answer::Kind::page) return std::nullopt;
  const std::optional<std::string_view> next = first_next(came.page_body->text);
  if (!next) return std::nullopt;
  std::string url(*next);
  if (!page_path(url)) return std::nullopt;
  return url;
}

Answer MorvServer::read_page(const Answer& came, bool build) {
  const std::string& text = came.page_body->text;
  const Sent sent{Kind::page, "GET", came.page_body->path, ""};
  Answer answer;
  answer.status = came.status;
  auto refused = [&](const std::string& why) {
    answer.kind = Answer::Kind::refused;
    answer.body = shown_body(text);
    HttpResult result;
    result.status = came.status;
    answer.message = why.empty() ? failure_message(sent, result, answer.body)
                                 : fmt::format("{} {} failed: HTTP {} {}: {}", sent.method,
                                               sent.path, came.status, why, answer.body);
    return std::move(answer);
  };
  if (!page_reader_) page_reader_ = std::make_unique<PageReader>();
  auto read = read_listing(*page_reader_, text, server_url_, build);
  if (auto* refusal = std::get_if<PageRefusal>(&read)) return refused(refusal->why);
  answer.kind = Answer::Kind::page;
  answer.page = std::move(std::get<ListingPage>(read));
  return answer;
}

std::size_t MorvServer::each_listed(const std::function<void(const ListedProduct&)>& see) const {
  return each_listed_product(*page_reader_, see);
}

std::string MorvServer::not_found_hint(long status) const {
  const ServerUrlParts parts = server_url_parts(server_url_);
  if (status != 404 || parts.path.empty()) return {};
  return fmt::format(
      "\nThe requests go below the path of --server {} ({}/api/v2/...): if the service answers "
      "at {}/api/v2/, write --server {}.",
      server_url_, parts.path, parts.origin, parts.origin);
}

std::string MorvServer::failure_message(const Sent& sent, const HttpResult& result,
                                        std::string_view shown) const {
  const long status = result.status;
  // A redirect is not followed (the credentials would go with it): where it points is what
  // matters, not its page.
  if (status >= 300 && status < 400 && !result.location.empty()) {
    const std::string location = base::printable(result.location);
    std::string message = fmt::format("{} {} failed with HTTP {}: redirected to {}", sent.method,
                                      sent.path, status, location);
    const std::string& path = sent.path;
    if (location.size() > path.size() &&
        location.compare(location.size() - path.size(), path.size(), path) == 0) {
      message += fmt::format(
          " (requests are not sent on; if the service moved there, write "
          "--server {})",
          location.substr(0, location.size() - path.size()));
    } else {
      message += " (requests are not sent on)";
    }
    return message;
  }
  if (!success_status(status)) {
    return fmt::format("{} {} failed with HTTP {}: {}", sent.method, sent.path, status, shown);
  }
  return fmt::format("{} {} failed: HTTP {} with a body that is not a JSON object: {}", sent.method,
                     sent.path, status, shown);
}

std::string MorvServer::proxy_refusal_message(const Sent& sent, const HttpResult& result) const {
  const std::string proxy =
      proxy_.shown.empty() ? std::string("the proxy")
                           : fmt::format("the proxy {} (from {})", proxy_.shown, proxy_.variable);
  // A tunnel (https://) is refused before the service is reached; a plain request is answered
  // by the proxy's own page.
  const bool tunnel = result.outcome == HttpResult::Outcome::transport_error;
  std::string refused = tunnel ? fmt::format("refused the tunnel to {}", server_url_)
                               : std::string("refused the request");
  std::string message = fmt::format("{} {} failed: {} {} with HTTP {}", sent.method, sent.path,
                                    proxy, refused, result.proxy_refusal);
  if (!tunnel && !result.body.empty()) message += ": " + shown_result(result);
  if (result.proxy_refusal == 407) {
    // The proxy's credentials go in its variable, as curl reads them.
    const bool given = proxy_.proxy.find('@') != std::string::npos;
    message +=
        given ? fmt::format("; it did not take the user name and password in {}", proxy_.variable)
              : fmt::format(
                    "; it asks for a user name and password: give them in {} "
                    "as http://USER:PASSWORD@HOST:PORT",
                    proxy_.variable);
  } else if (result.proxy_refusal == 403) {
    message += "; it does not let this service through (ask who runs the proxy)";
  }
  return message;
}

std::string MorvServer::shown_result(const HttpResult& result) const {
  // A compressed body (none is asked for) shown as text would be escaped bytes.
  const bool gzip_bytes =
      result.body.size() >= 2 && result.body[0] == '\x1f' && result.body[1] == '\x8b';
  const std::string encoding = base::ascii_lower(result.content_encoding);
  if ((!encoding.empty() && encoding != "identity") || gzip_bytes) {
    return fmt::format("(a body of {} bytes compressed with {}, though none was asked for)",
                       result.body.size(),
                       encoding.empty() || encoding == "identity" ? std::string("gzip")
                                                                  : base::printable(encoding));
  }
  return shown_body(result.body);
}

std::string MorvServer::shown_body(std::string_view body) const {
  // Masked before it is cut, so a cut cannot leave part of a secret: a prefix long enough
  // that no secret spelling crossing the cut could be missed. An answer that could give a
  // secret away in a form that cannot be masked is left out whole.
  const std::size_t enough = MAX_BODY_CHARS * 4 + secrets_.longest() * 12 + 16;
  std::string text = secrets_.shown(body.substr(0, enough));
  if (text == base::LEFT_OUT_SHORT_SECRET || text == base::LEFT_OUT_PART_OF_SECRET) return text;
  // The cut turns tabs and line breaks into spaces, which can spell a secret that has spaces.
  std::string shown = shortened(text);
  secrets_.mask(shown);
  return base::printable(shown);
}

std::string MorvServer::masked(std::string message) const {
  secrets_.mask(message);
  return message;
}

void MorvServer::fail(std::string message) const {
  throw RunAborted(1, masked(std::move(message)));
}

}  // namespace morv::service
