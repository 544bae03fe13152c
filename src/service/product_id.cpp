#include "service/product_id.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace morv::service {

std::optional<ProductId> usable_id(const nlohmann::ordered_json& value) {
  // The integer's JSON text, as dump() writes it, without dump()'s serializer for each id.
  if (value.is_number_unsigned())
    return ProductId::number(std::to_string(value.get<std::uint64_t>()));
  if (value.is_number_integer())
    return ProductId::number(std::to_string(value.get<std::int64_t>()));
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
