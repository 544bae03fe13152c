#include "service/element_view.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace morv::service {
namespace {

using nlohmann::ordered_json;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Room reserved for a container's elements at most before they are built: simdjson's count
// saturates at 2^24 - 1, which is no size to reserve.
constexpr std::size_t MAX_RESERVE = 1024;
// Up to this many members, names are told apart by a word each (distinct_names); beyond it, or
// when two words agree, by sorting them.
constexpr std::size_t PAIRWISE = 16;

bool left_out_of_product(std::string_view name) { return name == "id" || name == "kiv_data"; }

// distinct_names by sorting the names.
bool sorted_distinct(simdjson::dom::object object) {
  std::vector<std::string_view> names;
  names.reserve(std::min(object.size(), MAX_RESERVE));
  for (const simdjson::dom::key_value_pair member : object) names.push_back(member.key);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

}  // namespace

void build_json(element value, ordered_json& out) {
  switch (value.type()) {
    case element_type::OBJECT: {
      const simdjson::dom::object object = value.get_object().value_unsafe();
      out = ordered_json::object();
      out.get_ref<ordered_json::object_t&>().reserve(std::min(object.size(), MAX_RESERVE));
      for (const simdjson::dom::key_value_pair member : object) {
        build_json(member.value, out[std::string(member.key)]);
      }
      return;
    }
    case element_type::ARRAY: {
      const simdjson::dom::array array = value.get_array().value_unsafe();
      out = ordered_json::array();
      auto& elements = out.get_ref<ordered_json::array_t&>();
      elements.reserve(std::min(array.size(), MAX_RESERVE));
      for (const element item : array) build_json(item, elements.emplace_back());
      return;
    }
    case element_type::STRING:
      out = std::string(value.get_string().value_unsafe());
      return;
    case element_type::INT64: {
      const std::int64_t number = value.get_int64().value_unsafe();
      if (number < 0) {
        out = static_cast<ordered_json::number_integer_t>(number);
      } else {
        out = static_cast<ordered_json::number_unsigned_t>(number);
      }
      return;
    }
    case element_type::UINT64:
      out = static_cast<ordered_json::number_unsigned_t>(value.get_uint64().value_unsafe());
      return;
    case element_type::DOUBLE:
      out = value.get_double().value_unsafe();
      return;
    case element_type::BOOL:
      out = value.get_bool().value_unsafe();
      return;
    case element_type::NULL_VALUE:
      out = nullptr;
      return;
  }
}

bool distinct_names(simdjson::dom::object object) {
  if (object.size() > PAIRWISE) return sorted_distinct(object);
  // Each name's length and first, middle and last bytes in one word, which picks one bit of 64: a
  // name whose bit no name before it set is new; only when two words agree are the names
  // compared whole (a product's few names nearly never share a bit, let alone a word).
  std::uint64_t words[PAIRWISE];
  std::uint64_t bits = 0;
  std::size_t count = 0;
  for (const simdjson::dom::key_value_pair member : object) {
    const std::string_view name = member.key;
    std::uint64_t word = name.size();
    if (!name.empty()) {
      const auto byte = [&name](std::size_t at) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(name[at]));
      };
      word |= byte(0) << 32 | byte(name.size() / 2) << 40 | byte(name.size() - 1) << 48;
    }
    const std::uint64_t bit = std::uint64_t{1} << ((word * 0x9E3779B97F4A7C15ULL) >> 58);
    if ((bits & bit) != 0 && std::find(words, words + count, word) != words + count) {
      return sorted_distinct(object);
    }
    bits |= bit;
    words[count++] = word;
  }
  return true;
}

JsonView::Kind ElementView::kind() const {
  switch (value_.type()) {
    case element_type::OBJECT:
      return Kind::object;
    case element_type::ARRAY:
      return Kind::list;
    case element_type::STRING:
      return Kind::text;
    case element_type::INT64:
      return value_.get_int64().value_unsafe() < 0 ? Kind::integer : Kind::unsigned_integer;
    case element_type::UINT64:
      return Kind::unsigned_integer;
    case element_type::DOUBLE:
      return Kind::fraction;
    case element_type::BOOL:
      return Kind::boolean;
    case element_type::NULL_VALUE:
      return Kind::null;
  }
  return Kind::other;
}

std::uint64_t ElementView::unsigned_integer() const {
  // A non-negative integer that fits 63 bits is simdjson's INT64.
  if (value_.type() == element_type::INT64) {
    return static_cast<std::uint64_t>(value_.get_int64().value_unsafe());
  }
  return value_.get_uint64().value_unsafe();
}

void ElementView::each_member(MemberVisitor& visit) const {
  const simdjson::dom::object object = value_.get_object().value_unsafe();
  if (!product_ && !distinct_names(object)) {
    // A name given twice: its place and its value are as the object built says.
    ordered_json built;
    build_json(value_, built);
    for (auto it = built.begin(); it != built.end(); ++it) {
      const NlohmannView member(it.value());
      visit.member(it.key(), member);
    }
    return;
  }
  for (const simdjson::dom::key_value_pair member : object) {
    if (product_ && left_out_of_product(member.key)) continue;
    const ElementView value(member.value);
    visit.member(member.key, value);
  }
}

std::string ElementView::json_text() const {
  ordered_json built;
  build_json(value_, built);
  if (product_) {
    built.erase("id");
    built.erase("kiv_data");
  }
  return service::json_text(built);
}

}  // namespace morv::service
