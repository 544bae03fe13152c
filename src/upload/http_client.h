#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morv::upload {

// One HTTP exchange as the server client asks for it: the method, the full URL, header lines
// ("Name: value") and the body (sent for POST only).
struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::string body;
};

// What came back: a response, a transport failure (no response: `error` says why), or a
// transfer abandoned because the abort check asked for it.
struct HttpResult {
  enum class Outcome { response, transport_error, aborted };
  Outcome outcome = Outcome::transport_error;
  long status = 0;
  std::string body;
  std::optional<std::string> retry_after;  // the final response's Retry-After header, if any
  std::string error;
};

// The seam between the server client and the network: the libcurl client in production, a
// recording fake in unit tests. One instance serves a whole run and keeps its connection.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and waits for the answer. `should_abort` is polled while waiting; when it
  // returns true the transfer is abandoned and the outcome is `aborted`. Never throws for
  // network failures.
  virtual HttpResult send(const HttpRequest& request,
                          const std::function<bool()>& should_abort) = 0;
};

}  // namespace morv::upload
