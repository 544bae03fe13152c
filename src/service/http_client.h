#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morv::service {

// Header lines ("Name: value") that many requests carry: made once, shared, never changed, so a
// client may keep what it builds from a set (libcurl's list) for as long as the set lives.
using HeaderLines = std::shared_ptr<const std::vector<std::string>>;

// One HTTP exchange as the server client asks for it: the method, the full URL, header lines
// (never null) and the body (sent for every method but GET).
struct HttpRequest {
  std::string method;
  std::string url;
  HeaderLines headers;
  std::string body;
  // A compressed answer is welcome (the client asks for one and decodes it; its cap counts the
  // decoded bytes).
  bool compressed = false;
  // Safe to send again (a GET that changes nothing): see RequestPool.
  bool repeatable = false;
};

// What came back: a response, or a transport failure (no usable response: `error` says why,
// a response body over the client's cap included).
struct HttpResult {
  enum class Outcome { response, transport_error };
  Outcome outcome = Outcome::transport_error;
  long status = 0;
  std::string body;
  std::optional<std::string> retry_after;  // the final response's Retry-After header, if any
  std::string location;                    // the final response's Location header, if any
  std::string content_encoding;            // the final response's Content-Encoding, if any
  // The proxy's own refusal rather than the service's answer: the status it refused a CONNECT
  // tunnel with (the transfer then failed), or that of a plain request it answered itself (a 407,
  // or a 403 whose body is not the service's JSON); 0 otherwise.
  long proxy_refusal = 0;
  std::string error;
};

// The seam between the server client and the network: the libcurl client in production, fakes
// in unit tests. Several requests may be in flight at once, each on a kept-alive connection of
// its own; one instance serves a whole run. Never throws for network failures.
class HttpClient {
 public:
  using Id = std::uint64_t;
  struct Done {
    Id id;
    HttpResult result;
  };

  virtual ~HttpClient() = default;
  // Starts sending `request` (over a free kept-alive connection, or a new one).
  virtual Id start(HttpRequest request) = 0;
  // Waits until at least one started request has ended, `timeout` has passed, or `wake_fd`
  // (-1: none) is readable; returns the requests that ended, in the order they ended (none on
  // a time-out or a wake-up).
  virtual std::vector<Done> wait(std::chrono::milliseconds timeout, int wake_fd) = 0;
  // Puts the requests started so far on their way without waiting for anything (a client may
  // send a started request only when it next runs its transfers, in wait()); their answers still
  // come from wait().
  virtual void send_started() {}
  // Abandons a started request that has not ended: it is never delivered by wait().
  virtual void abandon(Id id) = 0;
  // Requests started and not yet delivered or abandoned.
  virtual std::size_t in_flight() const = 0;
};

}  // namespace morv::service
