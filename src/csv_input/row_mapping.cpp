#include "csv_input/row_mapping.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "csv_input/decimal_comma.h"

namespace morv::csv_input {

namespace {

using Json = nlohmann::ordered_json;

// Documents are built by appending to the object's container, skipping the duplicate-key search
// that emplace and operator[] make per member (quadratic over a wide header). An ordered_json
// object is an ordered_map: a std::vector of key-value pairs and nothing else (find, erase, at,
// iteration and dump all walk that vector), so appending keys known to be distinct leaves it
// exactly as emplace would. The plan's keys are distinct per document. The one other piece of
// state, the values' parent pointers, exists only when JSON_DIAGNOSTICS is on.
static_assert(!JSON_DIAGNOSTICS, "appending to an object's container skips set_parents()");
static_assert(std::is_base_of_v<std::vector<std::pair<const std::string, Json>>, Json::object_t>,
              "ordered_json objects are expected to be plain vectors of members");

// The value at record position `index`, as it is sent.
Json json_value(const Row& row, const ColumnPlan& plan, std::size_t index) {
  const std::optional<std::string_view> value = row.field(index);
  if (!value) return nullptr;
  if (plan.decimal_comma_at(index)) {
    // Validation refused a cell that is not such a number; one that got past is sent as it is.
    if (auto number = decimal_point_form(*value)) return Json(std::move(*number));
  }
  return Json(*value);  // the text copied once, into the value
}

void fill(Json::object_t& object, const std::vector<ColumnPlan::Slot>& slots, const Row& row,
          const ColumnPlan& plan) {
  object.reserve(slots.size());
  for (const auto& slot : slots) {
    object.emplace_back(slot.key, json_value(row, plan, slot.value_index));
  }
}

}  // namespace

MappedRow map_row(const Row& row, const ColumnPlan& plan) {
  MappedRow mapped;
  mapped.post_data = Json::object();
  mapped.kiv_data = Json::object();
  fill(mapped.post_data.get_ref<Json::object_t&>(), plan.post_slots(), row, plan);

  auto& kiv = mapped.kiv_data.get_ref<Json::object_t&>();
  kiv.reserve(plan.kiv_slots().size());
  for (const auto& slot : plan.kiv_slots()) {
    if (!slot.is_map) {
      kiv.emplace_back(slot.key, json_value(row, plan, slot.value_index));
      continue;
    }
    Json map = Json::object();
    fill(map.get_ref<Json::object_t&>(), slot.map, row, plan);
    kiv.emplace_back(slot.key, std::move(map));
  }
  return mapped;
}

}  // namespace morv::csv_input
