/*
 * Logs in to the service, sends it requests and turns the results into Response values or printed
 * errors. start() notes method and path under a tag and submits the request to the pool; wait()
 * joins each finished result with its note. The one-at-a-time calls run over the same two methods
 * through exchange() and await(), while start_post() and start_get() leave the waiting to the
 * caller. A successful login sets the authorization header that later requests carry, so it has to
 * come first. fail() masks known secrets in a message, prints it and ends the run.
 */
#include "upload/morv_server.h"

#include <fmt/format.h>

#include <stdexcept>

#include "base/run_aborted.h"
#include "base/text.h"
#include "upload/curl_http_client.h"

namespace morv::upload {

using base::RunAborted;

namespace {

constexpr std::size_t MAX_BODY_CHARS = 300;
constexpr const char* LOGIN_PATH = "/api/v2/auth/login/";
constexpr const char* ME_PATH = "/api/v2/auth/me/";
// How often a waiting one-at-a-time call looks at the stop requests once the wake-up
// descriptor can no longer tell it (it stays readable after the first request).
constexpr std::chrono::milliseconds STOP_POLL{100};

// The body on one line, at most MAX_BODY_CHARS characters (UTF-8 code points); a cut is marked
// with "..." inside that length.
std::string shortened(std::string_view body) {
  if (body.empty()) return "(empty body)";
  auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::size_t chars = 0;
  for (char c : body) chars += starts_char(c) ? 1 : 0;
  // With 301 characters, keep is 297: the loop stops at the start of the 298th, and "..." brings
  // the result to 300. With 300, nothing is cut.
  std::size_t keep = chars <= MAX_BODY_CHARS ? chars : MAX_BODY_CHARS - 3;
  std::string out;
  std::size_t seen = 0;
  for (char c : body) {
    // The test is made only at the first byte of a character, so a multi-byte character is kept
    // whole or left out whole.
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

std::unique_ptr<HttpClient> client_or_curl(std::unique_ptr<HttpClient> client,
                                           const MorvServerOptions& options) {
  if (client) return client;
  return std::make_unique<CurlHttpClient>(options.connect_timeout, options.request_timeout);
}

}  // namespace

// The pool works on *client_, so the class must declare client_ before pool_: members are
// initialised in the order of declaration, not of this list.
MorvServer::MorvServer(std::string_view server, base::Console& console, Options options,
                       std::unique_ptr<HttpClient> client)
    : server_url_(form_server_url(server)),
      console_(console),
      options_(options),
      client_(client_or_curl(std::move(client), options)),
      pool_(*client_, console, {options.jobs, options.max_retry_wait, 5}) {}

// Only the address is kept, so `interrupts` must outlive its use here. await() gives up once
// count() reaches `abandon_at`: with 2, the first stop request lets the call in progress finish
// and the second abandons it.
void MorvServer::set_interrupts(const base::Interrupts& interrupts, int abandon_at) {
  interrupts_ = &interrupts;
  abandon_at_ = abandon_at;
}

void MorvServer::login(const std::string& user, const std::string& password) {
  // Registered before the request goes out, so that an error message quoting the answer can
  // already be masked.
  secrets_.add(password);
  nlohmann::ordered_json document = {{"email", user}, {"password", password}};
  Response response = exchange("POST", LOGIN_PATH, to_body(document), "", "Login failed: ");
  if (response.status_code == 401) {
    fail(
        fmt::format("Login failed: the service refused the e-mail or password (POST {}, HTTP 401).",
                    LOGIN_PATH));
  }
  if (response.status_code != 200) fail("Login failed: " + judged_failure(response));
  // Stays empty when the body is no object or has no "token" text, so these cases and an empty
  // token share one failure below.
  std::string token;
  if (response.json && response.json->is_object()) {
    auto it = response.json->find("token");
    if (it != response.json->end() && it->is_string()) token = it->get<std::string>();
  }
  secrets_.add(token);
  if (token.empty()) {
    fail(fmt::format("Login failed: POST {} answered HTTP 200 without a session \"token\": {}",
                     LOGIN_PATH, shown_body(response.text)));
  }
  // It goes into a header line of every later request: a line break would add headers.
  if (base::has_control_character(token)) {
    fail(fmt::format(
        "Login failed: POST {} answered HTTP 200 with a session \"token\" that holds a control "
        "character; it cannot be sent in a header.",
        LOGIN_PATH));
  }
  authorization_ = "Authorization: Bearer " + token;
}

// The token is tried on a GET with a local header; authorization_ is set only after HTTP 200, so a
// refused token is not left in use. The refusal message shows the token's hint, not the token.
void MorvServer::uat_login(const std::string& token) {
  secrets_.add(token);
  std::string authorization = "Authorization: Bearer " + token;
  Response response = exchange("GET", ME_PATH, "", authorization, "Login failed: ");
  if (response.status_code == 401) {
    fail(fmt::format(
        "Login failed: the service refused the user access token {} (GET {}, HTTP 401).",
        base::Secret(token).hint(), ME_PATH));
  }
  if (response.status_code != 200) fail("Login failed: " + judged_failure(response));
  authorization_ = std::move(authorization);
}

// Returns whatever HTTP status came back, for the caller to judge with failure() or
// validate_resp(). It still throws when no response arrives or the wait is abandoned.
Response MorvServer::post(std::string_view path, const nlohmann::ordered_json& document, RawResp) {
  return exchange("POST", path, to_body(document), authorization_, "");
}

void MorvServer::validate_resp(const Response& response) {
  if (auto message = failure(response)) fail(*message);
}

Response MorvServer::post(std::string_view path, const nlohmann::ordered_json& document) {
  Response response = post(path, document, raw_resp);
  validate_resp(response);
  return response;
}

std::string MorvServer::created_id(const Response& response) {
  std::string message;
  auto id = usable_id(response, message);
  if (!id) fail(message);
  return *id;
}

// Success takes both a 2xx status and a JSON object as the body: HTTP 204 with an empty body is a
// failure, and so is HTTP 200 with an array.
std::optional<std::string> MorvServer::failure(const Response& response) const {
  bool success = response.status_code >= 200 && response.status_code < 300 && response.json &&
                 response.json->is_object();
  if (success) return std::nullopt;
  return judged_failure(response);
}

// The status is not looked at here, only the body. An integer id 42 gives "42" and a text is
// returned as it is; an empty text, or a value of another type, counts as no id. `message` is set
// only when nullopt is returned.
std::optional<std::string> MorvServer::usable_id(const Response& response,
                                                 std::string& message) const {
  if (response.json && response.json->is_object()) {
    auto id = response.json->find("id");
    if (id != response.json->end()) {
      if (id->is_number_integer()) return id->dump();
      if (id->is_string() && !id->get_ref<const std::string&>().empty()) {
        const std::string& text = id->get_ref<const std::string&>();
        // Even percent-encoded, "." and ".." are path steps: they would reach another endpoint.
        if (text != "." && text != "..") return text;
        message = fmt::format(
            "{} {} failed: HTTP {} with a product \"id\" that cannot name a "
            "product (\"{}\"): {}",
            response.method, response.path, response.status_code, text, shown_body(response.text));
        return std::nullopt;
      }
    }
  }
  message = fmt::format("{} {} failed: HTTP {} without a product \"id\": {}", response.method,
                        response.path, response.status_code, shown_body(response.text));
  return std::nullopt;
}

// A tag must not be used again while its request is under way: the new note in requests_ would
// replace the old one, and the first answer would be given the wrong method and path. An empty
// `authorization` sends no such header, as login() needs.
void MorvServer::start(Tag tag, const std::string& method, std::string_view path, std::string body,
                       const std::string& authorization) {
  HttpRequest request;
  request.method = method;
  request.url = server_url_ + std::string(path);
  request.headers = {"Accept: application/json", "User-Agent: morv-upload/" MORV_VERSION};
  if (method != "GET") request.headers.push_back("Content-Type: application/json");
  if (!authorization.empty()) request.headers.push_back(authorization);
  request.body = std::move(body);
  requests_[tag] = {method, std::string(path)};
  pool_.submit(tag, std::move(request), method + " " + std::string(path));
}

void MorvServer::start_post(Tag tag, std::string_view path,
                            const nlohmann::ordered_json& document) {
  start(tag, "POST", path, to_body(document), authorization_);
}

void MorvServer::start_get(Tag tag, std::string_view path) {
  start(tag, "GET", path, "", authorization_);
}

std::vector<std::pair<MorvServer::Tag, Response>> MorvServer::wait(
    std::chrono::milliseconds timeout, int wake_fd) {
  std::vector<std::pair<Tag, Response>> answers;
  for (RequestPool::Answer& answer : pool_.wait(timeout, wake_fd)) {
    Response response;
    auto request = requests_.find(answer.tag);
    // The note is taken out with its answer, so requests_ holds only requests still awaited. An
    // answer without a note keeps the method and path of a new Response.
    if (request != requests_.end()) {
      response.method = request->second.first;
      response.path = request->second.second;
      requests_.erase(request);
    }
    HttpResult& result = answer.result;
    if (result.outcome == HttpResult::Outcome::transport_error) {
      // The text must not be empty: await() tells a failed transfer from an HTTP answer by this
      // field alone.
      response.transport_error = result.error.empty() ? "no response" : result.error;
    } else {
      response.status_code = result.status;
      response.text = std::move(result.body);
      auto json = nlohmann::json::parse(response.text, nullptr, false);
      // A body that is not JSON leaves `json` unset instead of failing here; failure() and
      // usable_id() test for that.
      if (!json.is_discarded()) response.json = std::move(json);
    }
    answers.emplace_back(answer.tag, std::move(response));
  }
  return answers;
}

// Tags that get no answer any more must be dropped here, since otherwise only wait() removes their
// notes.
void MorvServer::forget(const std::vector<Tag>& tags) {
  for (Tag tag : tags) requests_.erase(tag);
}

// Waits without a time limit of its own, until the answer to `tag` arrives or the stop requests
// reach abandon_at_. Without set_interrupts() only the answer ends it.
Response MorvServer::await(Tag tag, std::string_view failure_prefix) {
  for (;;) {
    const bool watched = interrupts_ != nullptr;
    if (watched && interrupts_->count() >= abandon_at_) {
      // Requests in flight and those still queued are given up separately; both calls return the
      // tags whose notes have to go.
      forget(pool_.abandon_all());
      forget(pool_.drop_queued());
      throw RunAborted::interrupted(interrupts_->exit_status());
    }
    // Before the first stop request its wake-up descriptor ends the wait at once; after it,
    // the wait is cut into short slices.
    const bool wake = watched && interrupts_->count() == 0;
    auto answers = wait(wake ? std::chrono::milliseconds(1000) : STOP_POLL,
                        wake ? interrupts_->wake_fd() : -1);
    for (auto& [answered, response] : answers) {
      // An answer to any other tag is dropped, so a one-at-a-time call must not run while the
      // caller still awaits answers from start_post() or start_get().
      if (answered != tag) continue;
      if (!response.transport_error.empty()) {
        fail(fmt::format("{}{} {} failed: no response from {}: {}", failure_prefix, response.method,
                         response.path, server_url_, response.transport_error));
      }
      // The name is bound to part of an element of `answers`, so a plain return would copy the
      // response.
      return std::move(response);
    }
  }
}

Response MorvServer::exchange(const std::string& method, std::string_view path, std::string body,
                              const std::string& authorization, std::string_view failure_prefix) {
  // Own tags come from a counter, and tags passed to start_post() or start_get() must stay clear
  // of its values.
  const Tag tag = next_own_tag_++;
  start(tag, method, path, std::move(body), authorization);
  return await(tag, failure_prefix);
}

std::string MorvServer::judged_failure(const Response& response) const {
  if (response.status_code < 200 || response.status_code >= 300) {
    return fmt::format("{} {} failed with HTTP {}: {}", response.method, response.path,
                       response.status_code, shown_body(response.text));
  }
  return fmt::format("{} {} failed: HTTP {} with a body that is not a JSON object: {}",
                     response.method, response.path, response.status_code,
                     shown_body(response.text));
}

// When some secret cannot be masked, the body is withheld altogether.
std::string MorvServer::shown_body(std::string_view body) const {
  if (!secrets_.all_maskable()) {
    return "(the answer is left out: it could give away a password or token shorter than 4 "
           "characters)";
  }
  // Masked before it is cut, so a cut cannot leave part of a secret: a prefix long enough
  // that no secret spelling crossing the cut could be missed.
  const std::size_t enough = MAX_BODY_CHARS * 4 + secrets_.longest() * 12 + 16;
  std::string text(body.substr(0, enough));
  secrets_.mask(text);
  // The cut turns tabs and line breaks into spaces, which can spell a secret that has spaces.
  std::string shown = shortened(text);
  secrets_.mask(shown);
  return base::printable(shown);
}

// Always throws, so code after a call to it can rely on the check that was made. The whole message
// is masked, since an id or a transport error quoted in it has not been through shown_body().
void MorvServer::fail(std::string message) const {
  secrets_.mask(message);
  console_.print_error(message);
  throw RunAborted(1);
}

}  // namespace morv::upload
