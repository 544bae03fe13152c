#pragma once

#include <cstddef>
#include <cstring>
#include <nlohmann/json.hpp>

namespace morv::test {

// Equal and of the same kinds throughout (1 and 1.0 differ, so do -0.0 and 0.0, and an unsigned
// 1 and a signed one), members in the same order: what "built the same way" means for two
// readings of one body.
inline bool same_json(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same_json(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!same_json(a[k], b[k])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

}  // namespace morv::test
