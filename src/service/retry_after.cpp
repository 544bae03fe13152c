#include "service/retry_after.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

namespace morv::service {

std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Leading zeros say nothing ("0000000000" is no wait at all).
    while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
    // Anything longer than a day is capped by the caller anyway; nine digits cannot overflow.
    if (value.size() > 9) return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  const std::string text(value);
  const std::time_t reference = std::chrono::system_clock::to_time_t(now);
  const std::time_t when = curl_getdate(text.c_str(), &reference);
  if (when == -1) return std::nullopt;
  return std::chrono::seconds(std::max<std::time_t>(0, when - reference));
}

}  // namespace morv::service
