#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/product_id.h"

namespace morv::upload {

// `message` (a refusal as the per-row line shows it) with what belongs to its row alone taken
// out, so the refusals of many rows for one reason read alike: the row's SKU where it stands as
// a word of its own ("<sku>"), and the product's id where it names the product in the request's
// path ("/<id>/").
std::string refusal_reason(std::string_view message, std::string_view sku,
                           const std::optional<service::ProductId>& id);

// The refusals a --keep-going run went on past, gathered by reason (the HTTP status and the
// message, see refusal_reason): how many rows each reason refused, and the first of them.
class RefusalGroups {
 public:
  // Rows named per reason, and reasons shown, at most.
  static constexpr std::size_t ROWS_NAMED = 5;
  static constexpr std::size_t REASONS_SHOWN = 10;

  void add(std::size_t row_number, long status, const std::string& reason);
  bool empty() const { return groups_.empty(); }

  // One line per reason, the most frequent first (then by first row): "COUNT rows: REASON (rows
  // 2, 3, 4, 5, 6 and 493 more)"; past REASONS_SHOWN reasons, one line of how many more.
  std::vector<std::string> lines() const;

 private:
  struct Group {
    std::string reason;
    std::size_t count = 0;
    std::set<std::size_t> first_rows;  // the lowest ROWS_NAMED (rows finish in any order)
  };
  std::map<std::pair<long, std::string>, Group> groups_;
};

}  // namespace morv::upload
