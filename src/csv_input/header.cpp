#include "csv_input/header.h"

#include <algorithm>
#include <unordered_map>

namespace morv::csv_input {

Header::Header(std::vector<std::string> names) : names_(std::move(names)) {
  // Views into names_, which stays as it is from here on; the map lives only while building, so
  // a copied Header never holds views into another's names.
  std::unordered_map<std::string_view, std::size_t> entry_at;
  entry_at.reserve(names_.size());
  entry_of_.reserve(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    auto [at, added] = entry_at.try_emplace(names_[i], entries_.size());
    if (added) {
      entries_.push_back({i, i});
    } else {
      entries_[at->second].last = i;
    }
    entry_of_.push_back(at->second);
  }
  sorted_.resize(entries_.size());
  for (std::size_t e = 0; e < sorted_.size(); ++e) sorted_[e] = e;
  std::sort(sorted_.begin(), sorted_.end(),
            [this](std::size_t a, std::size_t b) { return entry_name(a) < entry_name(b); });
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
