#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morv::service {

// The base URL from the --server text: "host[:port][/path]" means "https://host[:port][/path]";
// an explicit http:// or https:// is kept as typed; one trailing "/" is dropped. libcurl's URL
// parser checks it; refused, with std::invalid_argument saying why (a usage error): another
// scheme, no host, an empty, zero or out-of-range port, user information or an "@" anywhere, a
// query, a fragment, a space, a NUL byte or any other character a URL cannot hold. The message
// never repeats user information: text before "://" is taken as a scheme only when it can be one.
std::string form_server_url(std::string_view server);

// The path, query and all of `url` (an absolute http:// or https:// URL) when it is on the same
// origin as `base` (scheme, host and port alike, a default port written or not); nullopt for
// another origin or a URL that does not parse. A next page is followed only so: the token never
// goes elsewhere.
std::optional<std::string> same_origin_path(const std::string& base, const std::string& url);
// The parts of a base URL form_server_url() made: the scheme and authority
// ("https://host:8443"), and the path after them ("/shop/api"; empty when there is none).
struct ServerUrlParts {
  std::string origin;
  std::string path;
};
ServerUrlParts server_url_parts(std::string_view base_url);

// `text` as one URL path segment: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~)
// percent-encoded, so an id such as "a/b" cannot reach another endpoint.
std::string url_path_segment(std::string_view text);

}  // namespace morv::service
