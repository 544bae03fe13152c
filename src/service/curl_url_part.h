#pragma once

#include <curl/curl.h>

#include <string>

namespace morv::service {

// One part of a URL libcurl has parsed, as libcurl gives it; empty when the URL has none. For
// the files that parse URLs with libcurl; the rest of the layer never sees its types.
inline std::string curl_url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return {};
  std::string text = value;
  curl_free(value);
  return text;
}

}  // namespace morv::service
