#include "csv_input/row_mapping.h"

#include "csv_input/kiv.h"

namespace morv::csv_input {

namespace {

nlohmann::ordered_json json_value(std::optional<std::string_view> value) {
  if (!value) return nullptr;
  return std::string(*value);
}

}  // namespace

MappedRow map_row(const Row& row, const std::vector<std::string>& kiv_fields) {
  const Header& header = row.header();
  MappedRow mapped;
  mapped.kiv_data = nlohmann::ordered_json::object();
  mapped.post_data = nlohmann::ordered_json::object();
  std::vector<bool> taken(header.entry_count(), false);

  for (const auto& field : kiv_fields) {
    auto entry = header.find(field);
    std::optional<std::string_view> value = entry ? row.value_at(*entry) : std::nullopt;
    if (entry) taken[*entry] = true;
    auto parts = kiv_parts(field);
    if (parts.size() == 1) {
      mapped.kiv_data[lower_case(parts[0])] = json_value(value);
    } else if (parts.size() == 2) {
      auto& slot = mapped.kiv_data[lower_case(parts[0])];
      // A plain value already under the key gives way to the map, whether empty or not: a later
      // column wins, as everywhere else in the mapping.
      if (!slot.is_object()) slot = nlohmann::ordered_json::object();
      slot[lower_case(parts[1])] = json_value(value);
    }
  }

  for (std::size_t entry = 0; entry < header.entry_count(); ++entry) {
    if (taken[entry]) continue;
    mapped.post_data[lower_case(header.entry_name(entry))] = json_value(row.value_at(entry));
  }
  mapped.post_data.erase("image");
  return mapped;
}

}  // namespace morv::csv_input
