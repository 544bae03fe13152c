#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/interrupts.h"
#include "base/secret.h"
#include "upload/http_client.h"
#include "upload/request_pool.h"
#include "upload/server_url.h"

namespace morv::upload {

// A response of the service, with the request it answers (for messages).
struct Response {
  long status_code = 0;                // 0 when no HTTP response came
  std::string text;                    // raw body
  std::optional<nlohmann::json> json;  // the body parsed, when it parses
  std::string method, path;            // of the request
  std::string transport_error;         // why no response came; empty when one did
};

// Tag for the unjudged post.
struct RawResp {};
inline constexpr RawResp raw_resp{};

// Limits of the server client (MorvServer::Options); tests shorten them.
struct MorvServerOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{120000};
  std::chrono::seconds max_retry_wait{60};
  std::size_t jobs = 1;  // requests in flight at once, at most
};

// The tool's only way to the service: one login, then JSON documents sent as the logged-in
// user over kept-alive connections. The one-at-a-time calls (login, post, validate_resp,
// created_id) report every failure here through print_error and end the run with
// RunAborted(1); the upload loop starts requests and collects answers instead, and decides
// itself which failure ends the run. Secrets (password, tokens) never reach a message or the
// trace.
class MorvServer {
 public:
  // Declared outside the class so it can serve as a default argument here.
  using Options = MorvServerOptions;
  using Tag = std::uint64_t;

  // client == nullptr: the libcurl client. Throws std::invalid_argument like form_server_url.
  MorvServer(std::string_view server, base::Console& console, Options options = {},
             std::unique_ptr<HttpClient> client = nullptr);

  const std::string& server_url() const { return server_url_; }

  // Watched while a one-at-a-time call waits: once `interrupts` holds `abandon_at` stop
  // requests, the request is abandoned and the call throws RunAborted::interrupted (the caller
  // reports). Without it nothing is abandoned.
  void set_interrupts(const base::Interrupts& interrupts, int abandon_at);

  // POST /api/v2/auth/login/; success is a 200 with a non-empty "token" free of control
  // characters, which later requests carry. Anything else: print_error naming the reason,
  // RunAborted(1).
  void login(const std::string& user, const std::string& password);
  // GET /api/v2/auth/me/ with the user access token; success is a 200. Otherwise as login.
  void uat_login(const std::string& token);

  // Sends the document and returns the response unjudged. A transport error or time-out is
  // still reported and ends the run (there is no response to judge).
  Response post(std::string_view path, const nlohmann::ordered_json& document, RawResp);
  // Returns only for a 2xx whose body is a JSON object; otherwise print_error, RunAborted(1).
  void validate_resp(const Response& response);
  // post + validate_resp.
  Response post(std::string_view path, const nlohmann::ordered_json& document);
  // The "id" of a judged create response as text (an integer, or a text other than "", "."
  // and ".."); anything else: print_error, RunAborted(1).
  std::string created_id(const Response& response);

  // The upload loop's side. Starts a request now (or as soon as the pool has room); its
  // answer comes back from wait() under `tag`.
  void start_post(Tag tag, std::string_view path, const nlohmann::ordered_json& document);
  void start_get(Tag tag, std::string_view path);
  // Final answers (after any Retry-After resends) that came within `timeout`, in order.
  std::vector<std::pair<Tag, Response>> wait(std::chrono::milliseconds timeout, int wake_fd);
  RequestPool& pool() { return pool_; }
  // Tags of requests taken back or abandoned by the pool get no answer: forget them.
  void forget(const std::vector<Tag>& tags);

  // Judging that leaves the consequence to the caller: nullopt for a 2xx whose body is a JSON
  // object, else the message that reports the failure (secrets masked, ready to print).
  std::optional<std::string> failure(const Response& response) const;
  // For a create answer that passed failure(): its "id" as text, or nullopt with `message`
  // set to the report of why it cannot be used.
  std::optional<std::string> usable_id(const Response& response, std::string& message) const;
  // Reports `message` (its secrets masked once more) and ends the run with status 1.
  [[noreturn]] void fail(std::string message) const;
  // The service's body as a message may show it: secrets masked, at most 300 characters on one
  // line, control characters escaped; left out whole when a secret too short to mask is set.
  std::string shown_body(std::string_view body) const;

 private:
  // Starts a request with the headers every request carries.
  void start(Tag tag, const std::string& method, std::string_view path, std::string body,
             const std::string& authorization);
  // Waits for the answer to `tag` (nothing else may be in flight); abandons it on a stop
  // request. A transport failure: `failure_prefix` + the reason reported, RunAborted(1).
  Response await(Tag tag, std::string_view failure_prefix);
  Response exchange(const std::string& method, std::string_view path, std::string body,
                    const std::string& authorization, std::string_view failure_prefix);
  std::string judged_failure(const Response& response) const;

  std::string server_url_;
  base::Console& console_;
  Options options_;
  std::unique_ptr<HttpClient> client_;
  RequestPool pool_;
  const base::Interrupts* interrupts_ = nullptr;
  int abandon_at_ = 1;
  std::string authorization_;  // "Authorization: Bearer T" once logged in
  base::SecretList secrets_;   // masked in every message
  Tag next_own_tag_ = Tag{1} << 63;
  std::map<Tag, std::pair<std::string, std::string>> requests_;  // tag -> method, path
};

}  // namespace morv::upload
