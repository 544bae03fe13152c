#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morv::service {

// A product's id as the service gave it: an integer or a text. Its text goes into request paths;
// its form (number or text) is kept so the resume log and the report write it as it came.
class ProductId {
 public:
  // An integer id, from its decimal digits (as the service wrote them, a "-" allowed).
  static ProductId number(std::string digits) { return ProductId(std::move(digits), true); }
  static ProductId text(std::string text) { return ProductId(std::move(text), false); }

  const std::string& str() const { return text_; }
  bool is_number() const { return number_; }

  bool operator==(const ProductId& other) const {
    return number_ == other.number_ && text_ == other.text_;
  }
  bool operator!=(const ProductId& other) const { return !(*this == other); }

 private:
  ProductId(std::string text, bool number) : text_(std::move(text)), number_(number) {}
  std::string text_;
  bool number_;
};

// The one rule for an id that can name a product: an integer, or a text other than "", "." and
// "..", which even percent-encoded are path steps that would reach another endpoint. nullopt for
// anything else.
std::optional<ProductId> usable_id(const nlohmann::ordered_json& value);

// The id as a JSON value: a number or a text, as the service gave it.
void to_json(nlohmann::ordered_json& value, const ProductId& id);

}  // namespace morv::service
