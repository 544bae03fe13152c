#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morv::service {

// Reads an environment variable; nullptr when it is not set.
using ProxyEnvironment = std::function<const char*(const char*)>;

// The proxy the service's connections go through, decided from the environment.
struct ProxyChoice {
  enum class Bypass { none, loopback, no_proxy };

  // Handed to libcurl as written, credentials included; empty: connect directly.
  std::string proxy;
  // The proxy without its credentials, with its scheme and port spelled out
  // ("http://proxy.example:3128"); empty when no variable names one.
  std::string shown;
  // The variable that names the proxy ("https_proxy"), used or bypassed; empty when none does.
  std::string variable;
  // Why a proxy that a variable names is not used.
  Bypass bypass = Bypass::none;
  // The service's host, as a bypass names it.
  std::string host;
  // The list that names the host: "no_proxy" or "NO_PROXY".
  std::string no_proxy_variable;
  // Set when the proxy to use is none libcurl can take (it never repeats the value, which may
  // hold a password); `proxy` is then empty.
  std::string problem;

  // The verbose trace's line: the proxy used, or why the one a variable names is not; nothing
  // when no variable names a proxy (or sets it empty).
  std::optional<std::string> trace_line() const;
};

// The proxy for `service_url` (as form_server_url makes it), following curl's rules:
//  - the scheme's own variable first, in lower case, then in upper case (https_proxy, then
//    HTTPS_PROXY), but for plain http only http_proxy: a web server sets HTTP_PROXY from a
//    request's "Proxy:" header for the programs it runs, so the upper-case one cannot be trusted;
//  - then all_proxy, then ALL_PROXY;
//  - the first of these that is set decides, even when it is empty (which means no proxy);
//  - a value without a scheme is an http:// proxy; a missing port is 1080 (443 for https://);
//    http, https, socks4, socks4a, socks5 and socks5h proxies are taken;
//  - no_proxy (else NO_PROXY) lists hosts reached directly, separated by commas or spaces: "*"
//    alone means every host; a name matches itself and every name below it (a leading dot is
//    ignored; case does not matter); an IP address matches itself, or with "/BITS" its network.
// Unlike curl, a loopback host (localhost, a name ending in ".localhost", 127.0.0.0/8, ::1)
// is never sent through a proxy: a local service (a sandbox, a tunnel's end) is only reachable
// directly.
ProxyChoice choose_proxy(std::string_view service_url, const ProxyEnvironment& environment);

// Whether `host` (a URL's host: an IPv6 address in brackets) is a loopback host as above.
bool is_loopback_host(std::string_view host);

}  // namespace morv::service
