// Fuzzes form_server_url with arbitrary --server text. Checked: it accepts or refuses with
// std::invalid_argument, nothing else. An accepted URL starts with http:// or https:// (any
// case), holds no control character, space, "@", "?" or "#", and libcurl parses it again, and
// with a request path appended, to the same host and port as the text itself, without user
// information, query or fragment. A refusal is one line without control characters and never
// repeats text holding an "@" (user information).

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/server_url.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

struct Parsed {
  bool ok = false;
  std::string host, port, path;
  bool user_info = false, query = false, fragment = false;
};

std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return {};
  std::string text = value;
  curl_free(value);
  return text;
}

bool has(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK) return false;
  curl_free(value);
  return true;
}

Parsed parse(const std::string& text) {
  Parsed parsed;
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return parsed;
  parsed.ok = true;
  parsed.host = part(url.get(), CURLUPART_HOST);
  parsed.port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parsed.path = part(url.get(), CURLUPART_PATH);
  parsed.user_info = has(url.get(), CURLUPART_USER) || has(url.get(), CURLUPART_PASSWORD) ||
                     has(url.get(), CURLUPART_OPTIONS);
  parsed.query = has(url.get(), CURLUPART_QUERY);
  parsed.fragment = has(url.get(), CURLUPART_FRAGMENT);
  return parsed;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void check_accepted(std::string_view server, const std::string& url) {
  if (!starts_with_ignoring_case(url, "http://") && !starts_with_ignoring_case(url, "https://")) {
    fail("accepted URL without http:// or https://", url);
  }
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == ' ' || c == '@' || c == '?' || c == '#') {
      fail("accepted URL holds a character it must not", url);
    }
  }
  // What the text means on its own: with https:// in front when it names no scheme.
  const std::size_t scheme_end = server.find("://");
  const bool has_scheme =
      scheme_end != std::string_view::npos && (starts_with_ignoring_case(server, "http://") ||
                                               starts_with_ignoring_case(server, "https://"));
  const std::string as_typed = has_scheme ? std::string(server) : "https://" + std::string(server);
  const Parsed typed = parse(as_typed);
  const Parsed formed = parse(url);
  const Parsed request = parse(url + "/api/v2/products/");
  if (!formed.ok || !request.ok) fail("accepted URL that libcurl refuses", url);
  if (!typed.ok) fail("accepted text that libcurl refuses as it is", url);
  if (formed.host != typed.host || formed.port != typed.port) {
    fail("accepted URL names another host or port than the text", url);
  }
  if (request.host != formed.host || request.port != formed.port) {
    fail("a request path moves the URL to another host or port", url);
  }
  if (formed.user_info || formed.query || formed.fragment || request.user_info || request.query ||
      request.fragment) {
    fail("accepted URL with user information, a query or a fragment", url);
  }
  // libcurl reports "/" for a URL without a path.
  const std::string base_path = formed.path == "/" && url.back() != '/' ? "" : formed.path;
  // Dot segments ("/a/../") are resolved by libcurl in both; the plain case must line up.
  const bool dot_segments = url.find("/.") != std::string::npos ||
                            url.find("/%2e") != std::string::npos ||
                            url.find("/%2E") != std::string::npos;
  if (!dot_segments && request.path != base_path + "/api/v2/products/") {
    fail("a request path lands elsewhere under the URL", request.path);
  }
}

void check_refusal(std::string_view message) {
  if (message.rfind("--server: ", 0) != 0) fail("refusal without the option's name", message);
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) fail("control character in a refusal", message);
  }
  // The fixed texts that show an "@"; any other comes from the input.
  std::string rest(message);
  for (const std::string fixed : {"(\"name:password@\")", "an \"@\" is not allowed"}) {
    if (auto at = rest.find(fixed); at != std::string::npos) rest.erase(at, fixed.size());
  }
  if (rest.find('@') != std::string::npos) fail("a refusal repeats user information", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view server(reinterpret_cast<const char*>(data), size);
  std::string url;
  try {
    url = morv::service::form_server_url(server);
  } catch (const std::invalid_argument& refused) {
    check_refusal(refused.what());
    return 0;
  }
  check_accepted(server, url);
  return 0;
}
