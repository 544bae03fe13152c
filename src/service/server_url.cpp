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

// Whether an absolute URL carries user information ("user:pw@"): never followed.
bool has_user_information(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return false;
  const std::size_t end = url.find_first_of("/?#", start + 3);
  return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3)
             .find('@') != std::string::npos;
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

std::optional<std::string> same_origin_path(const std::string& base, const std::string& url) {
  if (url.find('\0') != std::string::npos) return std::nullopt;
  struct Origin {
    std::string scheme, host, port, rest;
  };
  auto origin_of = [](const std::string& text) -> std::optional<Origin> {
    UrlHandle handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
      return std::nullopt;
    }
    Origin origin{base::ascii_lower(curl_url_part(handle.get(), CURLUPART_SCHEME)),
                  base::ascii_lower(curl_url_part(handle.get(), CURLUPART_HOST)),
                  {},
                  {}};
    char* port = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin.port = port;
      curl_free(port);
    }
    const std::string path = curl_url_part(handle.get(), CURLUPART_PATH);
    const std::string query = curl_url_part(handle.get(), CURLUPART_QUERY);
    origin.rest = query.empty() ? path : path + "?" + query;
    return origin;
  };
  const auto at_base = origin_of(base);
  const auto at_url = origin_of(url);
  if (!at_base || !at_url || (at_url->scheme != "http" && at_url->scheme != "https") ||
      at_base->scheme != at_url->scheme || at_base->host != at_url->host ||
      at_base->port != at_url->port || has_user_information(url)) {
    return std::nullopt;
  }
  return at_url->rest;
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
