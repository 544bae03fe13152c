#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace morv::service {

// How long a Retry-After header asks to wait: delta seconds ("120") or an HTTP date ("Wed, 21
// Oct 2026 07:28:00 GMT", and the older forms libcurl's date parser reads), counted from `now`;
// a date in the past means no wait. nullopt for anything else (the answer is then judged as it
// is, never resent).
std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now);

}  // namespace morv::service
