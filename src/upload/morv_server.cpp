#include "upload/morv_server.h"

#include <fmt/format.h>

#include <stdexcept>
#include <thread>

#include "base/run_aborted.h"
#include "upload/curl_http_client.h"
#include "upload/retry_after.h"

namespace morv::upload {
using base::Console;
using base::RunAborted;

namespace {

constexpr int MAX_RETRIES = 5;
constexpr std::size_t MAX_BODY_CHARS = 300;
constexpr const char* LOGIN_PATH = "/api/v2/auth/login/";
constexpr const char* ME_PATH = "/api/v2/auth/me/";

// The body on one line, at most MAX_BODY_CHARS characters (UTF-8 code points); a cut is marked
// with "..." inside that length.
std::string shortened(std::string_view body) {
  if (body.empty()) return "(empty body)";
  auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::size_t chars = 0;
  for (char c : body) chars += starts_char(c) ? 1 : 0;
  std::size_t keep = chars <= MAX_BODY_CHARS ? chars : MAX_BODY_CHARS - 3;
  std::string out;
  std::size_t seen = 0;
  for (char c : body) {
    if (starts_char(c) && ++seen > keep) break;
    out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  return chars <= MAX_BODY_CHARS ? out : out + "...";
}

// A document as the request body: UTF-8 JSON, members in order. Invalid UTF-8 (the input was
// decoded already; a typed answer might not be) is replaced rather than thrown.
std::string to_body(const nlohmann::ordered_json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first 10 characters of a token and "...": enough to tell tokens apart, too little to use.
std::string token_hint(const std::string& token) { return token.substr(0, 10) + "..."; }

}  // namespace

MorvServer::MorvServer(std::string_view server, Console& console, Options options,
                       std::unique_ptr<HttpClient> client)
    : server_url_(form_server_url(server)),
      console_(console),
      options_(options),
      client_(std::move(client)) {
  if (!client_) {
    client_ = std::make_unique<CurlHttpClient>(options_.connect_timeout, options_.request_timeout);
  }
}

void MorvServer::set_interrupts(const base::Interrupts& interrupts, int abandon_at) {
  interrupts_ = &interrupts;
  abandon_at_ = abandon_at;
}

bool MorvServer::should_abandon() const {
  return interrupts_ != nullptr && interrupts_->count() >= abandon_at_;
}

void MorvServer::login(const std::string& user, const std::string& password) {
  if (!password.empty()) secrets_.push_back(password);
  nlohmann::ordered_json document = {{"email", user}, {"password", password}};
  Response response = exchange("POST", LOGIN_PATH, to_body(document), "", "Login failed: ");
  if (response.status_code == 401) {
    fail(
        fmt::format("Login failed: the service refused the e-mail or password (POST {}, HTTP 401).",
                    LOGIN_PATH));
  }
  if (response.status_code != 200) fail("Login failed: " + judged_failure(response));
  std::string token;
  if (response.json && response.json->is_object()) {
    auto it = response.json->find("token");
    if (it != response.json->end() && it->is_string()) token = it->get<std::string>();
  }
  if (token.empty()) {
    fail(fmt::format("Login failed: POST {} answered HTTP 200 without a session \"token\": {}",
                     LOGIN_PATH, shortened(response.text)));
  }
  secrets_.push_back(token);
  authorization_ = "Authorization: Bearer " + token;
}

void MorvServer::uat_login(const std::string& token) {
  if (!token.empty()) secrets_.push_back(token);
  std::string authorization = "Authorization: Bearer " + token;
  Response response = exchange("GET", ME_PATH, "", authorization, "Login failed: ");
  if (response.status_code == 401) {
    fail(fmt::format(
        "Login failed: the service refused the user access token {} (GET {}, HTTP 401).",
        token_hint(token), ME_PATH));
  }
  if (response.status_code != 200) fail("Login failed: " + judged_failure(response));
  authorization_ = std::move(authorization);
}

Response MorvServer::post(std::string_view path, const nlohmann::ordered_json& document, RawResp) {
  return exchange("POST", path, to_body(document), authorization_, "");
}

void MorvServer::validate_resp(const Response& response) {
  bool success = response.status_code >= 200 && response.status_code < 300 && response.json &&
                 response.json->is_object();
  if (!success) fail(judged_failure(response));
}

Response MorvServer::post(std::string_view path, const nlohmann::ordered_json& document) {
  Response response = post(path, document, raw_resp);
  validate_resp(response);
  return response;
}

std::string MorvServer::created_id(const Response& response) {
  if (response.json && response.json->is_object()) {
    auto id = response.json->find("id");
    if (id != response.json->end()) {
      if (id->is_number_integer()) return id->dump();
      if (id->is_string() && !id->get_ref<const std::string&>().empty()) {
        return id->get<std::string>();
      }
    }
  }
  fail(fmt::format("{} {} failed: HTTP {} without a product \"id\": {}", response.method,
                   response.path, response.status_code, shortened(response.text)));
}

Response MorvServer::exchange(const std::string& method, std::string_view path, std::string body,
                              const std::string& authorization, std::string_view failure_prefix) {
  HttpRequest request;
  request.method = method;
  request.url = server_url_ + std::string(path);
  request.headers = {"Accept: application/json", "User-Agent: morv-upload/" MORV_VERSION};
  if (method != "GET") request.headers.push_back("Content-Type: application/json");
  if (!authorization.empty()) request.headers.push_back(authorization);
  request.body = std::move(body);

  Response response;
  response.method = method;
  response.path = std::string(path);
  for (int retries = 0;; ++retries) {
    HttpResult result = client_->send(request, [this] { return should_abandon(); });
    if (result.outcome == HttpResult::Outcome::aborted) {
      throw RunAborted::interrupted(interrupts_->exit_status());
    }
    if (result.outcome == HttpResult::Outcome::transport_error) {
      fail(fmt::format("{}{} {} failed: no response from {}: {}", failure_prefix, method, path,
                       server_url_, result.error));
    }
    console_.vlog(fmt::format("{} {} -> HTTP {}", method, path, result.status));
    std::optional<std::chrono::seconds> wait;
    if (result.retry_after) {
      wait = retry_after_wait(*result.retry_after, std::chrono::system_clock::now());
    }
    if ((result.status == 429 || result.status == 503) && wait && retries < MAX_RETRIES) {
      auto seconds = std::min(*wait, options_.max_retry_wait);
      console_.vlog(fmt::format("{} {}: the service asks to retry; waiting {} s", method, path,
                                seconds.count()));
      wait_before_retry(seconds);
      continue;
    }
    response.status_code = result.status;
    response.text = std::move(result.body);
    auto json = nlohmann::json::parse(response.text, nullptr, false);
    if (!json.is_discarded()) response.json = std::move(json);
    return response;
  }
}

void MorvServer::wait_before_retry(std::chrono::seconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (should_abandon()) throw RunAborted::interrupted(interrupts_->exit_status());
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

std::string MorvServer::judged_failure(const Response& response) const {
  if (response.status_code < 200 || response.status_code >= 300) {
    return fmt::format("{} {} failed with HTTP {}: {}", response.method, response.path,
                       response.status_code, shortened(response.text));
  }
  return fmt::format("{} {} failed: HTTP {} with a body that is not a JSON object: {}",
                     response.method, response.path, response.status_code,
                     shortened(response.text));
}

void MorvServer::fail(std::string message) {
  for (const auto& secret : secrets_) {
    for (auto at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + 3)) {
      message.replace(at, secret.size(), "***");
    }
  }
  console_.print_error(message);
  throw RunAborted(1);
}

}  // namespace morv::upload
