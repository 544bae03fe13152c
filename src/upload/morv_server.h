#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/interrupts.h"
#include "upload/http_client.h"
#include "upload/server_url.h"

namespace morv::upload {

// A response of the service, with the request it answers (for messages).
struct Response {
  long status_code = 0;                // 0 when no HTTP response came
  std::string text;                    // raw body
  std::optional<nlohmann::json> json;  // the body parsed, when it parses
  std::string method, path;            // of the request
};

// Tag for the unjudged post.
struct RawResp {};
inline constexpr RawResp raw_resp{};

// Time limits of the server client (MorvServer::Options); tests shorten them.
struct MorvServerOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{120000};
  std::chrono::seconds max_retry_wait{60};
};

// The tool's only way to the service: one login, then JSON documents POSTed over one kept-alive
// connection as the logged-in user. Every failure is reported here through print_error and ends
// the run with RunAborted(1); the caller never sees a failed request. Secrets (password, tokens)
// never reach a message or the trace.
class MorvServer {
 public:
  // Declared outside the class so it can serve as a default argument here.
  using Options = MorvServerOptions;

  // client == nullptr: the libcurl client. Throws std::invalid_argument like form_server_url.
  MorvServer(std::string_view server, base::Console& console, Options options = {},
             std::unique_ptr<HttpClient> client = nullptr);

  const std::string& server_url() const { return server_url_; }

  // POST /api/v2/auth/login/; success is a 200 with a non-empty "token", which later requests
  // carry. Anything else: print_error naming the reason, RunAborted(1).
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
  // The "id" of a judged create response as text (an integer or a non-empty text); anything
  // else: print_error, RunAborted(1).
  std::string created_id(const Response& response);

  // Polled during every transfer and retry wait: once `interrupts` holds `abandon_at` stop
  // requests the request is abandoned and the call throws RunAborted::interrupted (the caller
  // reports). Without it nothing is abandoned.
  void set_interrupts(const base::Interrupts& interrupts, int abandon_at);

 private:
  // Sends with the retry rule (429/503 with Retry-After: wait, resend, at most 5 times in a
  // row). Transport failure: `failure_prefix` + the reason reported, RunAborted(1).
  Response exchange(const std::string& method, std::string_view path, std::string body,
                    const std::string& authorization, std::string_view failure_prefix);
  // Waits up to max_retry_wait, polling the abort check.
  void wait_before_retry(std::chrono::seconds wait);
  // Reports `message` with every secret masked and ends the run with status 1.
  [[noreturn]] void fail(std::string message);
  std::string judged_failure(const Response& response) const;

  std::string server_url_;
  base::Console& console_;
  Options options_;
  std::unique_ptr<HttpClient> client_;
  bool should_abandon() const;

  const base::Interrupts* interrupts_ = nullptr;
  int abandon_at_ = 1;
  std::string authorization_;         // "Authorization: Bearer T" once logged in
  std::vector<std::string> secrets_;  // masked in every message
};

}  // namespace morv::upload
