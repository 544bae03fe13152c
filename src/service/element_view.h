#pragma once

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "service/json_view.h"

// simdjson stays inside the service layer: only its .cpp files include this header.
namespace morv::service {

// `value` as nlohmann's parser builds it: an integer without a sign is an unsigned one, one with
// a sign a signed one (the reader never gives this an integer written "-0"), anything with a
// fraction or an exponent a double; a name given twice keeps its first place and takes the later
// value.
void build_json(simdjson::dom::element value, nlohmann::ordered_json& out);

// Whether no name is given twice among the object's members.
bool distinct_names(simdjson::dom::object object);

// A value of a page simdjson read (PageReader), seen as build_json would build it, without
// building it but for json_text() and for an object that gives a name twice (rare: the view
// then visits the object as built). As a product's members (`product`, an object whose names
// the caller found distinct): "id" and "kiv_data" left out.
class ElementView final : public JsonView {
 public:
  explicit ElementView(simdjson::dom::element value, bool product = false)
      : value_(value), product_(product) {}

  simdjson::dom::element element() const { return value_; }

  Kind kind() const override;
  bool boolean() const override { return value_.get_bool().value_unsafe(); }
  std::int64_t integer() const override { return value_.get_int64().value_unsafe(); }
  std::uint64_t unsigned_integer() const override;
  double fraction() const override { return value_.get_double().value_unsafe(); }
  std::string_view text() const override { return value_.get_string().value_unsafe(); }
  void each_member(MemberVisitor& visit) const override;
  std::string json_text() const override;

 private:
  simdjson::dom::element value_;
  bool product_;
};

}  // namespace morv::service
