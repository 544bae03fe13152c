#include "service/server_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "base/text.h"
#include "service/curl_url_part.h"

namespace morv::service {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

bool has_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return false;
  curl_free(value);
  return true;
}

[[noreturn]] void refuse(const std::string& reason) {
  throw std::invalid_argument("--server: " + reason);
}

// Whether `text` can be a URL's scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text.front())) return false;
  for (char c : text) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string form_server_url(std::string_view server) {
  // libcurl reads a C string: whatever follows a NUL byte would go unchecked.
  if (server.find('\0') != std::string_view::npos) refuse("a NUL byte is not allowed");
  // A "://" after something that cannot be a scheme ("name:pw@host/?next=https://x") is part
  // of the address, which is then repeated nowhere.
  std::size_t scheme_end = server.find("://");
  if (scheme_end != std::string_view::npos && !is_scheme(server.substr(0, scheme_end))) {
    scheme_end = std::string_view::npos;
  }
  std::string url;
  if (scheme_end == std::string_view::npos) {
    url = "https://" + std::string(server);
  } else {
    const std::string scheme = base::ascii_lower(server.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") {
      refuse(fmt::format("unsupported scheme \"{}\" (use http:// or https://)",
                         base::printable(server.substr(0, scheme_end))));
    }
    url = std::string(server);
  }

  UrlHandle parsed(curl_url(), curl_url_cleanup);
  if (!parsed) throw std::runtime_error("libcurl could not make a URL handle");
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code == CURLUE_NO_HOST) refuse("no host name given");
  if (code != CURLUE_OK) {
    // libcurl's reason, never the text itself: it may hold a password.
    refuse(fmt::format("not a usable URL: {}", curl_url_strerror(code)));
  }
  if (has_part(parsed.get(), CURLUPART_USER) || has_part(parsed.get(), CURLUPART_PASSWORD) ||
      has_part(parsed.get(), CURLUPART_OPTIONS)) {
    refuse(
        "user information (\"name:password@\") is not allowed in the address; give "
        "credentials with --user and --password, or --token");
  }
  // Anywhere else (a path) it is no address part either, and only ever a misplaced credential.
  if (url.find('@') != std::string::npos) {
    refuse(
        "an \"@\" is not allowed in the address; give credentials with --user and --password, "
        "or --token");
  }
  // An empty one ("host/?", "host/#") is no part to libcurl, but the request path appended
  // to it would become the query or the fragment.
  if (has_part(parsed.get(), CURLUPART_QUERY) || url.find('?') != std::string::npos) {
    refuse("a query (\"?...\") is not allowed");
  }
  if (has_part(parsed.get(), CURLUPART_FRAGMENT) || url.find('#') != std::string::npos) {
    refuse("a fragment (\"#...\") is not allowed");
  }
  if (curl_url_part(parsed.get(), CURLUPART_HOST).empty()) refuse("no host name given");

  // libcurl takes "host:" as the scheme's port; a colon must be followed by a port.
  const std::string port = curl_url_part(parsed.get(), CURLUPART_PORT);
  std::string_view authority(url);
  authority.remove_prefix(authority.find("://") + 3);
  authority = authority.substr(0, authority.find('/'));
  const std::size_t closing = authority.rfind(']');  // an IPv6 address holds colons itself
  const std::size_t colon = authority.rfind(':');
  const bool colon_after_host =
      colon != std::string_view::npos && (closing == std::string_view::npos || colon > closing);
  if (colon_after_host && port.empty()) refuse("a \":\" must be followed by a port number");
  if (port == "0") refuse("port 0 is not a port a service listens on");

  if (url.back() == '/') url.pop_back();
  return url;
}

ServerUrlParts server_url_parts(std::string_view base_url) {
  const std::size_t authority = base_url.find("://");
  const std::size_t path = authority == std::string_view::npos ? std::string_view::npos
                                                               : base_url.find('/', authority + 3);
  if (path == std::string_view::npos) return {std::string(base_url), {}};
  return {std::string(base_url.substr(0, path)), std::string(base_url.substr(path))};
}

std::string url_path_segment(std::string_view text) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), curl_free);
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

}  // namespace morv::service
