#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "service/http_client.h"

namespace morv::service {

// HttpClient over one libcurl multi handle: every request an easy handle of its own, the
// multi handle keeping the connections (and their TLS sessions) alive between requests, so a
// run of one request at a time uses one connection and N at a time use N. TLS peers and host
// names are verified; no signals are used for time-outs; redirects are not followed; the proxy
// is the one given (never one from the environment: the caller decides); a response body over
// `max_body` ends that request as a transport failure. A request with a body is never sent twice:
// where libcurl would send it again by itself (a kept-alive connection that closed without an
// answer), the request ends as a transport failure instead, since the service may have carried it
// out. The libcurl callbacks never let an exception out.
class CurlHttpClient : public HttpClient {
 public:
  static constexpr std::size_t MAX_BODY = 16u << 20;

  // How the connections reach the service.
  struct Network {
    // Every request goes through this proxy ("[scheme://][user:password@]host[:port]", as
    // libcurl reads it); empty: straight to the service.
    std::string proxy;
    // The proxy as a message names it: no credentials.
    std::string proxy_name;
    // A file of PEM certificate authorities trusted besides the system's (libcurl's own bundle
    // and directory), for the service and for an https:// proxy; empty: the system's alone.
    std::string ca_file;
  };

  // Throws std::runtime_error when libcurl cannot make its handles or `network.ca_file` cannot
  // be read (see read_certificate_authorities).
  CurlHttpClient(std::chrono::milliseconds connect_timeout,
                 std::chrono::milliseconds request_timeout, std::size_t max_body = MAX_BODY,
                 Network network = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Whether a request to `url` is verified against authorities besides the system's: the file
  // of `network.ca_file` adds some the system's bundle lacks, and the request speaks TLS to the
  // service (https://) or to its proxy.
  bool adds_authorities_for(const std::string& url) const;

  Id start(HttpRequest request) override;
  std::vector<Done> wait(std::chrono::milliseconds timeout, int wake_fd) override;
  // Runs the transfers once: libcurl writes a started request only then. A transfer that ends
  // meanwhile is delivered by the next wait().
  void send_started() override;
  void abandon(Id id) override;
  std::size_t in_flight() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morv::service
