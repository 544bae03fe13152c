#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace morv::service {

// The service's words for a SKU it holds already.
inline constexpr const char* DUPLICATE_SKU_TEXT = "SKU must be unique within this company.";

// Whether a create answer is the service refusing a SKU it holds already: HTTP 400 with a JSON
// object (`body`, nullopt when the body is none) whose "sku" is a list that starts with
// DUPLICATE_SKU_TEXT. Such a row is skipped as existing; every other answer is judged as usual.
bool is_duplicate_refusal(long status, const std::optional<nlohmann::ordered_json>& body);

}  // namespace morv::service
