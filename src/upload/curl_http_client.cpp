#include "upload/curl_http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace morv::upload {
namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& should_abort = *static_cast<const std::function<bool()>*>(user);
  return should_abort && should_abort() ? 1 : 0;
}

}  // namespace

struct CurlHttpClient::Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  // The header list handed to libcurl and the lines it was built from: most requests carry the
  // same lines, so the list is rebuilt only when they change.
  std::vector<std::string> header_lines;
  curl_slist* header_list = nullptr;
};

CurlHttpClient::CurlHttpClient(std::chrono::milliseconds connect_timeout,
                               std::chrono::milliseconds request_timeout)
    : handle_(std::make_unique<Handle>()) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("libcurl could not make a handle");
  handle_->curl = curl;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The tool takes its configuration from the command line alone: no proxy from http_proxy and
  // the like (which would also route the loopback sandbox through a proxy).
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &handle_->body);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
}

CurlHttpClient::~CurlHttpClient() {
  curl_easy_cleanup(handle_->curl);
  curl_slist_free_all(handle_->header_list);
}

HttpResult CurlHttpClient::send(const HttpRequest& request,
                                const std::function<bool()>& should_abort) {
  CURL* curl = handle_->curl;
  handle_->body.clear();
  handle_->error[0] = '\0';

  if (handle_->header_list == nullptr || request.headers != handle_->header_lines) {
    curl_slist* headers = nullptr;
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_slist_free_all(handle_->header_list);
    handle_->header_list = headers;
    handle_->header_lines = request.headers;
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &should_abort);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                     request.method == "POST" ? nullptr : request.method.c_str());
  }

  CURLcode code = curl_easy_perform(curl);

  HttpResult result;
  if (code == CURLE_OK) {
    result.outcome = HttpResult::Outcome::response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(handle_->body);
    // The last response's header (a "100 Continue" or a redirect answer has its own).
    curl_header* retry_after = nullptr;
    if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &retry_after) == CURLHE_OK) {
      result.retry_after = retry_after->value;
    }
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    result.outcome = HttpResult::Outcome::aborted;
  } else {
    result.outcome = HttpResult::Outcome::transport_error;
    result.error = handle_->error[0] != '\0' ? handle_->error : curl_easy_strerror(code);
    // libcurl's text may hide the system's reason ("Couldn't connect to server"); add it.
    long os_error = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
    std::string reason = os_error != 0 ? std::strerror(static_cast<int>(os_error)) : "";
    if (!reason.empty() && result.error.find(reason) == std::string::npos) {
      result.error += " (" + reason + ")";
    }
  }
  return result;
}

}  // namespace morv::upload
