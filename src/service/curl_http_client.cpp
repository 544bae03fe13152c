#include "service/curl_http_client.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/text.h"
#include "service/certificate_authorities.h"

namespace morv::service {
namespace {

// One request on its way: the request's bytes must outlive the transfer, libcurl only points
// at them.
struct Transfer {
  HttpClient::Id id = 0;
  CURL* easy = nullptr;
  HttpRequest request;
  int attempts = 0;  // times libcurl was about to send the request
  std::string body;
  std::size_t max_body = 0;
  std::size_t room = 0;  // reserved for the body at its first bytes
  bool too_large = false;
  bool resend_refused = false;
  // The protocol version of the server's hello, as its two bytes give it (0x0301: TLS 1.0); 0
  // when none was seen (or not looked for).
  int hello_version = 0;
  char error[CURL_ERROR_SIZE] = {};
};

// libcurl calls this from C: no exception may leave it. A body over the cap, or memory that
// runs out, ends the transfer (a short count makes libcurl stop with CURLE_WRITE_ERROR).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->max_body) {
    transfer->too_large = true;
    return 0;
  }
  try {
    if (transfer->body.empty()) transfer->body.reserve(std::max(transfer->room, bytes));
    transfer->body.append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

// libcurl sends a request again by itself, on a new connection, when a kept-alive one closed
// without an answer; every attempt passes here just before it is sent. After an attempt that
// handed bytes of a request with a body to the connection, the service may have carried it out
// already, and a second create of the same product would come back as a duplicate: the resend
// is refused and becomes a transfer that failed, so the caller knows the outcome is unknown.
// A request without a body, or one whose earlier attempts wrote nothing, may go again.
int on_attempt(void* user, char*, char*, int, int) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->attempts++ == 0 || transfer->request.body.empty()) return CURL_PREREQFUNC_OK;
  long sent = 0;  // bytes of the request written so far, every attempt's
  curl_easy_getinfo(transfer->easy, CURLINFO_REQUEST_SIZE, &sent);
  if (sent == 0) return CURL_PREREQFUNC_OK;
  transfer->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// libcurl's trace of a transfer, taken only for what TLS handshake messages came in: the
// server's hello (handshake type 2) names the protocol version it chose.
int on_trace(CURL*, curl_infotype type, char* data, std::size_t size, void* user) noexcept {
  if (type != CURLINFO_SSL_DATA_IN || size < 6 || data[0] != 2) return 0;
  auto* transfer = static_cast<Transfer*>(user);
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(data[at]); };
  transfer->hello_version = byte(4) << 8 | byte(5);
  return 0;
}

// The name of a protocol version older than TLS 1.2 as a server's hello gives it; empty for
// any other.
std::string old_tls_name(int version) {
  switch (version) {
    case 0x0300:
      return "SSL 3.0";
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    default:
      return {};
  }
}

std::string too_large_message(std::size_t max_body) {
  return "the answer is larger than " + std::to_string(max_body >> 20) + " MiB";
}

// OpenSSL's verify results for a chain that ends at no trusted authority (unable to get the
// issuer's certificate, locally or at all; a self-signed certificate, alone or in the chain;
// unable to verify the leaf's signature), as libcurl reports them.
bool untrusted_issuer(long verify_result) {
  return verify_result == 2 || verify_result == 18 || verify_result == 19 || verify_result == 20 ||
         verify_result == 21;
}

// "HOST:PORT" of `url`, the scheme's port spelled out.
std::string host_and_port(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  std::string text;
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    text = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  return text;
}

// libcurl's own bundle of certificate authorities, when the build names one and it can be read
// (its directory of them, if any, stays in use whatever this holds).
// Whether a request to `url` speaks TLS to the service.
bool speaks_tls(const std::string& url) {
  return base::ascii_lower(url.substr(0, 8)) == "https://";
}

std::string system_bundle() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) throw std::runtime_error("libcurl could not make a handle");
  char* path = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &path);
  std::string bundle;
  if (path != nullptr) {
    const base::Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || base::read_all(fd.get(), bundle, MAX_CERTIFICATE_AUTHORITY_BYTES)) bundle.clear();
  }
  curl_easy_cleanup(easy);
  return bundle;
}

}  // namespace

struct CurlHttpClient::Impl {
  CURLM* multi = nullptr;
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds request_timeout;
  std::size_t max_body;
  Network network;
  // The system's certificate authorities followed by the added ones (empty: none added), and
  // the blob libcurl reads them from, in place: both live as long as the handles.
  std::string ca_bundle;
  curl_blob ca_blob{};
  // Whether ca_bundle is worked out: at the first request that speaks TLS (reading and
  // comparing the bundles costs a plain-HTTP run a fifth of its start for nothing).
  bool authorities_settled = false;
  bool https_proxy = false;  // the proxy is spoken to in TLS
  // No response has come yet: until one does, the TLS handshakes are traced (on_trace), so a
  // refused one can name the version the server speaks. Later connections go to a server that
  // shook hands already.
  bool before_first_response = true;
  Id next_id = 1;
  // The largest body a compressed request got so far: a listing's next page gets that room at
  // once rather than growing to it (its 300 KB were copied some five times on the way).
  std::size_t largest_compressed = 0;
  std::map<Id, std::unique_ptr<Transfer>> transfers;
  std::vector<CURL*> idle;  // easy handles set up once, kept for the next request
  // A run's requests carry one of a few shared sets of header lines: each set's list is built
  // once, found by the set's address (a set kept here cannot be freed, so its address is not
  // reused), and freed once nothing but this holds the set.
  std::vector<std::pair<HeaderLines, curl_slist*>> header_lists;

  // Works out ca_bundle once, before the first handle that speaks TLS is set up (every handle
  // is then made with it). Failure: std::runtime_error naming the file.
  void settle_authorities();
  CURL* easy_handle();
  curl_slist* header_list(const HeaderLines& lines);
  void collect(std::vector<Done>& done);
  void finish(Transfer& transfer, CURLcode code, std::vector<Done>& done);
  void release(CURL* easy);
  // What to do about a failure libcurl's text leaves unexplained: " (...)", or nothing.
  std::string hint(const Transfer& transfer, CURLcode code) const;
};

void CurlHttpClient::Impl::settle_authorities() {
  if (authorities_settled) return;
  authorities_settled = true;
  if (network.ca_file.empty()) return;
  // libcurl's CAINFO would replace the system's authorities: the added ones follow them in one
  // bundle instead, so the service is verified against both.
  const CertificateAuthorities added = read_certificate_authorities(network.ca_file);
  if (!added.problem.empty()) {
    throw std::runtime_error("cannot use " + network.ca_file + ": " + added.problem);
  }
  // Authorities the system's bundle holds already (SSL_CERT_FILE often names that very file)
  // add nothing to what libcurl trusts by itself: no bundle of our own is needed then.
  const std::string system = system_bundle();
  if (system.find(added.pem) == std::string::npos) {
    ca_bundle = system + "\n" + added.pem;
    ca_blob = {ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
  }
}

std::string CurlHttpClient::Impl::hint(const Transfer& transfer, CURLcode code) const {
  const std::string error = transfer.error;
  // A TLS handshake answered by something else, typically "HTTP/1.1 400": a service without
  // TLS addressed as https://. (Through an https:// proxy it may be the proxy that answered.)
  if (code == CURLE_SSL_CONNECT_ERROR && error.find("wrong version number") != std::string::npos &&
      !https_proxy) {
    const std::string server = host_and_port(transfer.request.url);
    if (server.empty()) return {};
    return " (the server at " + server +
           " does not answer in TLS; if it serves plain HTTP, write --server http://" + server +
           ")";
  }
  // libcurl names the host it could not reach, without saying it was the proxy.
  if (!network.proxy.empty() &&
      (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT)) {
    return " (through the proxy " + network.proxy_name + ")";
  }
  // The server chose an old version, and the handshake failed on it (a system that allows none
  // older than TLS 1.2 refuses its hello, or what the old version needs). Through an https://
  // proxy the hello may have been the proxy's.
  const std::string old_version = old_tls_name(transfer.hello_version);
  if (code == CURLE_SSL_CONNECT_ERROR && !old_version.empty() && !https_proxy) {
    const std::string server = host_and_port(transfer.request.url);
    return " (the server" + (server.empty() ? std::string() : " at " + server) + " speaks " +
           old_version +
           ", older than this system accepts; the service must offer TLS 1.2 or later)";
  }
  long verify_result = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  if (code == CURLE_PEER_FAILED_VERIFICATION && untrusted_issuer(verify_result)) {
    return " (no certificate authority trusted here signed the service's certificate; if your "
           "network has its own, give it with --cacert FILE)";
  }
  return {};
}

CURL* CurlHttpClient::Impl::easy_handle() {
  if (!idle.empty()) {
    CURL* easy = idle.back();
    idle.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) throw std::runtime_error("libcurl could not make a handle");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // The proxy was decided with the service's address (a loopback one is never proxied): libcurl
  // takes none from http_proxy and the like, and consults no no_proxy.
  curl_easy_setopt(easy, CURLOPT_PROXY, network.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // libcurl copies a handle's bundles into every request's connection settings, whatever the
  // scheme: the proxy's is set only for a proxy spoken to in TLS, the service's only for an
  // https:// request (see start).
  if (!ca_bundle.empty() &&
      (curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca_blob) != CURLE_OK ||
       (https_proxy && curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &ca_blob) != CURLE_OK))) {
    curl_easy_cleanup(easy);
    throw std::runtime_error("libcurl cannot take the certificate authorities of " +
                             network.ca_file);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_attempt);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_trace);
  // A declared length over the cap is refused before any of the body is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  return easy;
}

curl_slist* CurlHttpClient::Impl::header_list(const HeaderLines& lines) {
  for (const auto& [kept, list] : header_lists) {
    if (kept == lines) return list;
  }
  // Lists of sets nobody else holds: no transfer uses them (a transfer holds its request's set),
  // and an idle handle's pointer to one is replaced before it is used again.
  header_lists.erase(std::remove_if(header_lists.begin(), header_lists.end(),
                                    [](const auto& entry) {
                                      if (entry.first.use_count() > 1) return false;
                                      curl_slist_free_all(entry.second);
                                      return true;
                                    }),
                     header_lists.end());
  curl_slist* list = nullptr;
  for (const auto& line : *lines) list = curl_slist_append(list, line.c_str());
  // No "Expect: 100-continue" round trip before larger bodies.
  list = curl_slist_append(list, "Expect:");
  if (list == nullptr) throw std::bad_alloc();
  header_lists.emplace_back(lines, list);
  return list;
}

void CurlHttpClient::Impl::release(CURL* easy) {
  curl_multi_remove_handle(multi, easy);
  idle.push_back(easy);
}

void CurlHttpClient::Impl::finish(Transfer& transfer, CURLcode code, std::vector<Done>& done) {
  HttpResult result;
  long connect_code = 0;  // a proxy's answer to CONNECT
  curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (code == CURLE_OK) {
    before_first_response = false;
    result.outcome = HttpResult::Outcome::response;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &result.status);
    if (transfer.request.compressed) {
      largest_compressed = std::max(largest_compressed, transfer.body.size());
    }
    result.body = std::move(transfer.body);
    // The last response's headers (a "100 Continue" answer has its own).
    const auto header = [&](const char* name) -> std::optional<std::string> {
      curl_header* found = nullptr;
      if (curl_easy_header(transfer.easy, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK) {
        return std::nullopt;
      }
      return std::string(found->value);
    };
    result.retry_after = header("Retry-After");
    result.location = header("Location").value_or("");
    result.content_encoding = header("Content-Encoding").value_or("");
    // A plain request through a proxy: a 407 is the proxy's, and so is a 403 page that is not
    // the service's JSON (the service answers every request in JSON).
    if (!network.proxy.empty() && connect_code == 0) {
      char* type = nullptr;
      curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_TYPE, &type);
      const bool json =
          type != nullptr && base::ascii_lower(type).find("json") != std::string::npos;
      if (result.status == 407 || (result.status == 403 && !json)) {
        result.proxy_refusal = result.status;
      }
    }
  } else if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    result.error = too_large_message(max_body);
  } else if (transfer.resend_refused ||
             (code == CURLE_GOT_NOTHING && transfer.request.method != "GET")) {
    result.error =
        "the connection closed before the answer came; the request may have been carried out, "
        "so it is not sent again";
  } else if (code == CURLE_OUT_OF_MEMORY && transfer.body.empty()) {
    // libcurl refuses a header line over its limit this way, before any of the body.
    result.error =
        "the answer's header is longer than " + std::to_string(CURL_MAX_HTTP_HEADER >> 10) + " KiB";
  } else {
    result.error = transfer.error[0] != '\0' ? transfer.error : curl_easy_strerror(code);
    // libcurl's text may hide the system's reason ("Couldn't connect to server"); add it.
    long os_error = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_error);
    std::string reason = os_error != 0 ? std::strerror(static_cast<int>(os_error)) : "";
    if (!reason.empty() && result.error.find(reason) == std::string::npos) {
      result.error += " (" + reason + ")";
    }
    // The proxy's password, should libcurl's text ever quote the proxy as it was given.
    if (!network.proxy.empty()) {
      const std::string stand_in = "(the proxy)";
      for (std::size_t at = 0; (at = result.error.find(network.proxy, at)) != std::string::npos;
           at += stand_in.size()) {
        result.error.replace(at, network.proxy.size(), stand_in);
      }
    }
    if (connect_code >= 300) {
      result.proxy_refusal = connect_code;
    } else {
      result.error += hint(transfer, code);
    }
  }
  done.push_back({transfer.id, std::move(result)});
}

void CurlHttpClient::Impl::collect(std::vector<Done>& done) {
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    const CURLcode code = message->data.result;
    finish(*transfer, code, done);
    release(transfer->easy);
    transfers.erase(transfer->id);
  }
}

CurlHttpClient::CurlHttpClient(std::chrono::milliseconds connect_timeout,
                               std::chrono::milliseconds request_timeout, std::size_t max_body,
                               Network network)
    : impl_(std::make_unique<Impl>()) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->connect_timeout = connect_timeout;
  impl_->request_timeout = request_timeout;
  impl_->max_body = max_body;
  impl_->network = std::move(network);
  impl_->https_proxy = base::ascii_lower(impl_->network.proxy).rfind("https://", 0) == 0;
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) throw std::runtime_error("libcurl could not make a handle");
  // Idle connections kept for reuse: enough for the most requests a run has in flight.
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 128L);
}

CurlHttpClient::~CurlHttpClient() {
  for (auto& [id, transfer] : impl_->transfers) {
    curl_multi_remove_handle(impl_->multi, transfer->easy);
    curl_easy_cleanup(transfer->easy);
  }
  for (CURL* easy : impl_->idle) curl_easy_cleanup(easy);
  curl_multi_cleanup(impl_->multi);
  for (auto& [lines, list] : impl_->header_lists) curl_slist_free_all(list);
}

bool CurlHttpClient::adds_authorities_for(const std::string& url) const {
  if (!impl_->https_proxy && !speaks_tls(url)) return false;
  impl_->settle_authorities();
  return !impl_->ca_bundle.empty();
}

HttpClient::Id CurlHttpClient::start(HttpRequest request) {
  auto transfer = std::make_unique<Transfer>();
  transfer->id = impl_->next_id++;
  transfer->request = std::move(request);
  transfer->max_body = impl_->max_body;
  if (transfer->request.compressed) transfer->room = impl_->largest_compressed;
  const HttpRequest& sent = transfer->request;
  const bool tls = speaks_tls(sent.url);
  if (tls || impl_->https_proxy) impl_->settle_authorities();
  CURL* easy = impl_->easy_handle();
  transfer->easy = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl_->header_list(sent.headers));
  curl_easy_setopt(easy, CURLOPT_URL, sent.url.c_str());
  // "": every encoding libcurl can decode; the body handed on (and capped) is the decoded one.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, sent.compressed ? "" : nullptr);
  if (!impl_->ca_bundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, tls ? &impl_->ca_blob : nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_VERBOSE, impl_->before_first_response ? 1L : 0L);
  // Setting the body makes the request a POST: a GET is chosen after it.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, sent.body.c_str());
  if (sent.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    // The body is handed over whole, not through a read callback: libcurl writes a small one
    // together with the header lines (one send, not two) and needs no upload buffer for it.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                     sent.method == "POST" ? nullptr : sent.method.c_str());
  }
  if (curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) {
    impl_->idle.push_back(easy);
    throw std::runtime_error("libcurl could not start a request");
  }
  const Id id = transfer->id;
  impl_->transfers.emplace(id, std::move(transfer));
  return id;
}

std::vector<HttpClient::Done> CurlHttpClient::wait(std::chrono::milliseconds timeout, int wake_fd) {
  std::vector<Done> done;
  impl_->collect(done);
  if (!done.empty()) return done;
  curl_waitfd extra{};
  extra.fd = wake_fd;
  extra.events = CURL_WAIT_POLLIN;
  const auto millis = static_cast<int>(std::min<long long>(timeout.count(), 1'000'000));
  curl_multi_poll(impl_->multi, wake_fd >= 0 ? &extra : nullptr, wake_fd >= 0 ? 1 : 0,
                  millis < 0 ? 0 : millis, nullptr);
  impl_->collect(done);
  return done;
}

void CurlHttpClient::send_started() {
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
}

void CurlHttpClient::abandon(Id id) {
  auto found = impl_->transfers.find(id);
  if (found == impl_->transfers.end()) return;
  // Removed mid-transfer, the connection cannot be reused and is closed.
  impl_->release(found->second->easy);
  impl_->transfers.erase(found);
}

std::size_t CurlHttpClient::in_flight() const { return impl_->transfers.size(); }

}  // namespace morv::service
