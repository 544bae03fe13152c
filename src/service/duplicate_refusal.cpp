/*
 * Tests status, then shape, then content, each check guarding the next, so an answer of another
 * form gives false instead of a throw.
 */
#include "service/duplicate_refusal.h"

#include <nlohmann/json.hpp>

namespace morv::service {

bool is_duplicate_refusal(long status, const std::optional<nlohmann::ordered_json>& body) {
  if (status != 400 || !body || !body->is_object()) return false;
  auto it = body->find("sku");
  if (it == body->end() || !it->is_array() || it->empty()) return false;
  const auto& first = it->front();
  return first.is_string() && first.get_ref<const std::string&>() == DUPLICATE_SKU_TEXT;
}

}  // namespace morv::service
