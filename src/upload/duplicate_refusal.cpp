/*
 * Tests the status, then the JSON's shape level by level, so an answer of another form gives false
 * instead of throwing.
 */
#include "upload/duplicate_refusal.h"

namespace morv::upload {

bool is_duplicate_refusal(const Response& response) {
  if (response.status_code != 400 || !response.json || !response.json->is_object()) return false;
  auto it = response.json->find("sku");
  if (it == response.json->end() || !it->is_array() || it->empty()) return false;
  const auto& first = it->front();
  return first.is_string() && first.get_ref<const std::string&>() == DUPLICATE_SKU_TEXT;
}

}  // namespace morv::upload
