#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "service/answer.h"
#include "upload/product_driver.h"
#include "upload/row_feed.h"
#include "upload/update_steps.h"

namespace morv::upload {

// The products on the service whose SKU the file does not hold, found by reading the whole
// catalogue's listing before anything is written (--absent report|delete).
class AbsentProducts {
 public:
  // Reads the listing on `driver`. The states of the products whose SKU one of the rows `order`
  // names go to `steps` (an update run or a plan takes them instead of a lookup each; null: a
  // create run, which needs none); the others are absent: their SKUs kept, and their states
  // while there are at most `states_kept` of them (what a deletion needs). A listing that fails
  // ends the run as the driver's failure.
  void read(ProductDriver& driver, const RowFeed& feed, const RowOrder& order, UpdateSteps* steps,
            std::size_t states_kept);

  // Every page answered to the last, and as many products as the last count said.
  bool complete() const { return complete_; }
  // Their SKUs, in the listing's order, and their states (the first `states_kept`).
  const std::vector<std::string>& skus() const { return skus_; }
  const std::vector<service::ProductState>& states() const { return states_; }

  // Names each in the report (outcome "absent", no row) and, in a plan, a line "absent SKU".
  void report(ProductDriver& driver) const;

 private:
  bool complete_ = false;
  std::vector<std::string> skus_;
  std::vector<service::ProductState> states_;
};

// The summary's line about the products the file does not hold: "N products on the service
// are not in the file: A, B, C, D, E and N more; see --report." (the first five named).
std::string absent_line(const std::vector<std::string>& skus);

}  // namespace morv::upload
