#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/progress.h"
#include "csv_input/column_plan.h"
#include "csv_input/header.h"
#include "csv_input/row_mapping.h"
#include "upload/product.h"
#include "upload/product_driver.h"
#include "upload/row_order.h"
#include "upload/row_store.h"

namespace morv::upload {

// What a product made from a row of the file carries through the create and update ways: the
// row mapped into its two documents, and what its create learned on the way.
struct RowWork : StepData {
  csv_input::MappedRow mapped;
  long create_status = 0;
  bool recovering = false;       // finishing what an earlier run left unfinished
  bool outcome_unknown = false;  // an earlier create of this row may have been carried out
  bool looked_again = false;     // refused as a duplicate after a lookup found nothing
  std::string note;              // the report's message once it is created
};

// The RowWork of a product made by a RowFeed.
inline RowWork& row_work(Product& product) { return static_cast<RowWork&>(*product.data); }
inline const RowWork& row_work(const Product& product) {
  return static_cast<const RowWork&>(*product.data);
}

// The rows of the row store as products for the driver. A row is mapped only when its product
// starts, so the rows waiting take no more than the store.
class RowFeed {
 public:
  // `rows` holds records read under `header`; `plan` was made from it. All must outlive this.
  RowFeed(const RowStore& rows, const csv_input::Header& header, const csv_input::ColumnPlan& plan);

  // The product of row `index`: its key, row number and SKU, and its documents mapped.
  Product product(std::size_t index) const;
  // product(index), numbered as the next one started (the trace says "Posting product N").
  Product started(std::size_t index, base::Console& console);

  // Starts the rows `order` names on `driver`, in that order, each given its steps and first
  // step by `first`, numbered from 1 (the trace says "Posting product N"), while `progress`
  // follows them. Rows not started because the run ended early are decided as not sent.
  void post(ProductDriver& driver, const RowOrder& order,
            const std::function<void(Product&)>& first, base::Progress& progress);
  // Decides the rows of `order` from `from` on (up to `to`, when given) as not sent (the run
  // ended before them); no documents are made for them.
  void not_sent(ProductDriver& driver, const RowOrder& order, std::size_t from = 0,
                std::size_t to = SIZE_MAX) const;
  // The SKU of row `index` (a view into the row store).
  std::string_view sku(std::size_t index) const { return rows_.ref(index).sku; }

 private:
  const RowStore& rows_;
  const csv_input::Header& header_;
  const csv_input::ColumnPlan& plan_;
  std::size_t started_ = 0;
};

}  // namespace morv::upload
