/*
 * Shows a built ordered_json value through the JsonView interface, and writes such values as text.
 */
#include "service/json_view.h"

namespace morv::service {

using nlohmann::ordered_json;

std::string json_text(const ordered_json& value) {
  // An indent of -1 keeps the text on one line; invalid UTF-8 becomes U+FFFD, where the default
  // handler would throw.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

JsonView::Kind NlohmannView::kind() const {
  switch (value_.type()) {
    case ordered_json::value_t::null:
      return Kind::null;
    case ordered_json::value_t::boolean:
      return Kind::boolean;
    case ordered_json::value_t::number_integer:
      return Kind::integer;
    case ordered_json::value_t::number_unsigned:
      return Kind::unsigned_integer;
    case ordered_json::value_t::number_float:
      return Kind::fraction;
    case ordered_json::value_t::string:
      return Kind::text;
    case ordered_json::value_t::object:
      return Kind::object;
    case ordered_json::value_t::array:
      return Kind::list;
    default:
      // Binary and discarded values end up here.
      return Kind::other;
  }
}

void NlohmannView::each_member(MemberVisitor& visit) const {
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    // Lives for one turn of the loop, so a visitor must not keep a reference to it.
    const NlohmannView member(it.value());
    visit.member(it.key(), member);
  }
}

}  // namespace morv::service
