#pragma once

#include <chrono>
#include <memory>

#include "upload/http_client.h"

namespace morv::upload {

// HttpClient over one libcurl easy handle kept for the whole run, so the connection (and its
// TLS session) is reused. TLS peers and host names are verified; no signals are used for
// time-outs; redirects are not followed; no proxy is taken from the environment.
class CurlHttpClient : public HttpClient {
 public:
  // Throws std::runtime_error when libcurl cannot make a handle.
  CurlHttpClient(std::chrono::milliseconds connect_timeout,
                 std::chrono::milliseconds request_timeout);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResult send(const HttpRequest& request, const std::function<bool()>& should_abort) override;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace morv::upload
