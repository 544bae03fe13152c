#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace morv::service {

// `body` read as the full parse reads it (the same grammar, the same faults), but built only as
// far as the judging needs: nullopt unless the body is one JSON object; else that object with
// only the members named in `names` kept, each whole (a name given twice keeps its last value,
// in the place of its first, as the full parse does). Every other member is checked and dropped
// without building anything, which saves the allocations of a full parse on every answer.
std::optional<nlohmann::ordered_json> json_members(std::string_view body,
                                                   std::initializer_list<std::string_view> names);

}  // namespace morv::service
