#include "csv_input/header.h"

#include <algorithm>

namespace morv::csv_input {

Header::Header(std::vector<std::string> names) : names_(std::move(names)) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (auto entry = find(names_[i])) {
      entries_[*entry].last = i;
      continue;
    }
    entries_.push_back({i, i});
    std::size_t number = entries_.size() - 1;
    auto at = std::lower_bound(
        sorted_.begin(), sorted_.end(), names_[i],
        [this](std::size_t e, const std::string& name) { return entry_name(e) < name; });
    sorted_.insert(at, number);
  }
}

std::optional<std::size_t> Header::find(std::string_view name) const {
  auto at = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                             [this](std::size_t e, std::string_view key) {
                               return std::string_view(entry_name(e)) < key;
                             });
  if (at == sorted_.end() || entry_name(*at) != name) return std::nullopt;
  return *at;
}

}  // namespace morv::csv_input
