/*
 * Turns JSON values into ProductId and back, so that an id read by usable_id and written by
 * to_json keeps its number or text form.
 */
#include "service/product_id.h"

#include <nlohmann/json.hpp>

namespace morv::service {

std::optional<ProductId> usable_id(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return ProductId::number(value.dump());
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  return ProductId::text(text);
}

void to_json(nlohmann::ordered_json& value, const ProductId& id) {
  if (id.is_number()) {
    // Parsing the stored digits yields a JSON number, so 42 is written as 42 and not as "42".
    value = nlohmann::ordered_json::parse(id.str());
  } else {
    value = id.str();
  }
}

}  // namespace morv::service
