/*
 * Decides from a URL and the environment whether connections go through a proxy, and fills one
 * ProxyChoice with the outcome. choose_proxy picks the first variable that is set, then tests the
 * host for loopback and against the no_proxy list, and parses the proxy's value only if neither
 * applies. A value that cannot be used becomes a message in `problem`, while failing to get a URL
 * handle throws. The helpers share one form of address, 16 bytes in network order, for loopback
 * and network tests.
 */
#include "service/proxy_choice.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "service/curl_url_part.h"

namespace morv::service {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Compared with a lower-cased scheme, so entries must be lower case; the message in read_proxy
// spells out the same list and has to change with it.
const char* const PROXY_SCHEMES[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

// The first of `names` that is set: its name and value.
std::optional<std::pair<std::string, std::string>> first_set(
    const ProxyEnvironment& environment, std::initializer_list<std::string> names) {
  for (const auto& name : names) {
    // A variable set to "" counts as found and ends the search, so an empty https_proxy hides
    // all_proxy.
    if (const char* value = environment(name.c_str())) return std::pair{name, std::string(value)};
  }
  return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The host without the brackets of an IPv6 address.
std::string_view bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IP address of `family` (AF_INET, AF_INET6) in bytes, if `text` is one.
std::optional<std::array<unsigned char, 16>> address(int family, std::string_view text) {
  // An IPv4 address fills only the first 4 bytes and the rest stay zero; inet_pton needs the
  // terminated copy because a string_view may end mid-string.
  std::array<unsigned char, 16> bytes{};
  const std::string terminated(text);
  if (::inet_pton(family, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// Whether `host` lies in the network `token` ("ADDRESS" or "ADDRESS/BITS") of `family`.
bool in_network(int family, const std::array<unsigned char, 16>& host, std::string_view token) {
  const int width = family == AF_INET ? 32 : 128;
  int bits = width;
  const std::size_t slash = token.find('/');
  if (slash != std::string_view::npos) {
    bits = std::atoi(std::string(token.substr(slash + 1)).c_str());
    if (bits == 0) bits = width;  // as curl reads it: "/0" and "/x" mean the address alone
    token = token.substr(0, slash);
  }
  // A prefix that is negative or wider than the family allows matches nothing.
  if (bits < 0 || bits > width) return false;
  const auto network = address(family, token);
  if (!network) return false;
  const int whole = bits / 8;
  if (std::memcmp(host.data(), network->data(), static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  const int rest = bits % 8;
  // Must come before the indexing below: with a /128 prefix, whole is 16, one past the end of the
  // array.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (host[whole] & mask) == ((*network)[whole] & mask);
}

// Whether no_proxy's list names `host`.
bool listed(std::string_view host, std::string_view list) {
  if (list == "*") return true;
  host = bare(host);
  std::optional<std::array<unsigned char, 16>> ip;
  int family = AF_INET;
  if ((ip = address(AF_INET6, host))) {
    family = AF_INET6;
  } else if ((ip = address(AF_INET, host))) {
    family = AF_INET;
  }
  std::string name = base::ascii_lower(host);
  if (!ip && ends_with(name, ".")) name.pop_back();

  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", ", start), list.size());
    std::string_view token = list.substr(start, end - start);
    // May step past the end of the list, which ends the loop; a comma followed by a space gives an
    // empty token, skipped next.
    start = end + 1;
    if (token.empty()) continue;
    // An address is compared with address tokens only, never as a name; a token of the other
    // family fails to parse and so does not match.
    if (ip) {
      if (in_network(family, *ip, token)) return true;
      continue;
    }
    std::string pattern = base::ascii_lower(token);
    if (ends_with(pattern, ".")) pattern.pop_back();
    if (!pattern.empty() && pattern.front() == '.') pattern.erase(0, 1);
    if (pattern.empty()) continue;
    if (name == pattern) return true;
    // The dot check keeps matches on label boundaries: "example.com" covers "api.example.com" (the
    // character at 15 - 11 - 1 = 3 is a dot) but not "badexample.com".
    if (name.size() > pattern.size() && ends_with(name, pattern) &&
        name[name.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Reads the proxy's value into `choice`: the name shown and its problem, if any.
void read_proxy(const std::string& value, ProxyChoice& choice) {
  // curl_url_set rejects a URL without a scheme unless told to guess, hence the prefix.
  // CURLU_NON_SUPPORT_SCHEME lets other schemes parse, leaving the decision to the list check
  // below.
  const std::string url = value.find("://") == std::string::npos ? "http://" + value : value;
  UrlHandle parsed(curl_url(), curl_url_cleanup);
  if (!parsed) throw std::runtime_error("libcurl could not make a URL handle");
  const CURLUcode code =
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Neither the value nor libcurl's reading of it is repeated: it may hold a password.
  if (code != CURLUE_OK) {
    choice.problem = fmt::format("{} holds no usable proxy address ({})", choice.variable,
                                 curl_url_strerror(code));
    return;
  }
  const std::string scheme = base::ascii_lower(curl_url_part(parsed.get(), CURLUPART_SCHEME));
  if (std::find(std::begin(PROXY_SCHEMES), std::end(PROXY_SCHEMES), scheme) ==
      std::end(PROXY_SCHEMES)) {
    choice.problem = fmt::format(
        "{} names a proxy of the unsupported kind \"{}\" (use http://, https://, socks4://, "
        "socks4a://, socks5:// or socks5h://)",
        choice.variable, base::printable(scheme));
    return;
  }
  std::string port = curl_url_part(parsed.get(), CURLUPART_PORT);
  if (port.empty()) port = scheme == "https" ? "443" : "1080";
  choice.shown = scheme + "://" + curl_url_part(parsed.get(), CURLUPART_HOST) + ":" + port;
  // Set last, so both early returns leave it empty, and to the original value without the added
  // prefix.
  choice.proxy = value;
}

}  // namespace

std::optional<std::string> ProxyChoice::trace_line() const {
  switch (bypass) {
    case Bypass::none:
      // Also reached when `problem` is set, so callers must look at that field themselves.
      if (proxy.empty()) return std::nullopt;
      return fmt::format("Using proxy {} (from {})", shown, variable);
    case Bypass::loopback:
      return fmt::format("Not using the proxy of {}: {} is a loopback address", variable, host);
    case Bypass::no_proxy:
      return fmt::format("Not using the proxy of {}: {} is listed in {}", variable, host,
                         no_proxy_variable);
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  const std::string_view inner = bare(host);
  if (inner.size() != host.size()) {
    const auto ip = address(AF_INET6, inner);
    if (!ip) return false;
    static const unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(ip->data(), LOOPBACK, 16) == 0) return true;
    return std::memcmp(ip->data(), MAPPED, 12) == 0 && (*ip)[12] == 127;
  }
  if (const auto ip = address(AF_INET, host)) return (*ip)[0] == 127;
  std::string name = base::ascii_lower(host);
  if (ends_with(name, ".")) name.pop_back();
  // The leading dot in the suffix keeps "notlocalhost" from matching.
  return name == "localhost" || ends_with(name, ".localhost");
}

ProxyChoice choose_proxy(std::string_view service_url, const ProxyEnvironment& environment) {
  ProxyChoice choice;
  UrlHandle parsed(curl_url(), curl_url_cleanup);
  if (!parsed) throw std::runtime_error("libcurl could not make a URL handle");
  const std::string url(service_url);
  // A service URL that does not parse gives the default choice: no proxy, no problem and an empty
  // host.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return choice;
  const std::string scheme = base::ascii_lower(curl_url_part(parsed.get(), CURLUPART_SCHEME));
  choice.host = curl_url_part(parsed.get(), CURLUPART_HOST);

  const auto found =
      scheme == "https"
          ? first_set(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
          : first_set(environment, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!found || found->second.empty()) return choice;
  choice.variable = found->first;

  // Tested before the list, so a loopback host is reported as such even when no_proxy names it
  // too. An empty no_proxy still hides NO_PROXY and lists no host.
  if (is_loopback_host(choice.host)) {
    choice.bypass = ProxyChoice::Bypass::loopback;
  } else if (const auto no_proxy = first_set(environment, {"no_proxy", "NO_PROXY"});
             no_proxy && listed(choice.host, no_proxy->second)) {
    choice.bypass = ProxyChoice::Bypass::no_proxy;
    choice.no_proxy_variable = no_proxy->first;
  }
  // A proxy that is not used cannot stand in the way, however it is written.
  if (choice.bypass == ProxyChoice::Bypass::none) read_proxy(found->second, choice);
  return choice;
}

}  // namespace morv::service
