/*
 * Looks a SKU up in the log as given, then, for latin1 input, as earlier_latin1_reading() spells
 * it.
 */
#include "upload/log_membership.h"

#include "csv_input/windows_1252.h"

namespace morv::upload {

bool LogMembership::holds(std::string_view sku) const {
  if (posted_.contains(sku)) return true;
  if (!latin1_) return false;
  const auto earlier = csv_input::earlier_latin1_reading(sku);
  return earlier && posted_.contains(*earlier);
}

// A SKU the log holds as given comes back unchanged, even if the earlier spelling is there too.
std::string LogMembership::as_logged(std::string_view sku) const {
  if (latin1_ && !posted_.contains(sku)) {
    if (auto earlier = csv_input::earlier_latin1_reading(sku)) return *earlier;
  }
  return std::string(sku);
}

}  // namespace morv::upload
