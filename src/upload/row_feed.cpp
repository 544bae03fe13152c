/*
 * Feeds the driver through a pull function: each call takes the next place in the order and builds
 * that row's product, and false says the order is used up. Once the drive returns, the same
 * position tells where the rows that never started begin.
 */
#include "upload/row_feed.h"

#include <fmt/format.h>

#include <algorithm>

#include "csv_input/row.h"

namespace morv::upload {

RowFeed::RowFeed(const RowStore& rows, const csv_input::Header& header,
                 const csv_input::ColumnPlan& plan)
    : rows_(rows), header_(header), plan_(plan) {}

Product RowFeed::product(std::size_t index) const {
  csv_input::Record record;
  rows_.get(index, record);
  csv_input::Row row;
  row.assign(header_, record);
  // ref() does not split the row again, so the views in record stay valid for map_row() below.
  const RowStore::Ref ref = rows_.ref(index);
  Product product;
  product.key = index;
  product.row_number = ref.row_number;
  product.sku = std::string(ref.sku);
  auto work = std::make_unique<RowWork>();
  work->mapped = csv_input::map_row(row, plan_);
  // row_work() casts data without a check, so it must hold a RowWork.
  product.data = std::move(work);
  return product;
}

Product RowFeed::started(std::size_t index, base::Console& console) {
  const std::size_t number = ++started_;
  if (console.verbose()) console.vlog(fmt::format("Posting product {}", number));
  Product started = product(index);
  started.number = number;
  return started;
}

void RowFeed::post(ProductDriver& driver, const RowOrder& order,
                   const std::function<void(Product&)>& first, base::Progress& progress) {
  std::size_t position = 0;
  base::Console& console = driver.console();
  ProductDriver::Source next = [&](Product& product) {
    if (position == order.size()) return false;
    product = started(order[position++], console);
    first(product);
    return true;
  };
  driver.set_progress(&progress);
  driver.drive(next);
  // If 2 of 5 rows were pulled, position is 2 and places 2 to 4 are decided here; if all were, the
  // loop does nothing.
  not_sent(driver, order, position);
  driver.set_progress(nullptr);
}

void RowFeed::not_sent(ProductDriver& driver, const RowOrder& order, std::size_t from,
                       std::size_t to) const {
  for (std::size_t position = from; position < std::min(to, order.size()); ++position) {
    const RowStore::Ref ref = rows_.ref(order[position]);
    // This product gets no RowWork, so row_work() must not be used on it.
    Product product;
    product.key = ref.index;
    product.row_number = ref.row_number;
    product.sku = std::string(ref.sku);
    driver.decide(product, RowOutcome::not_sent, std::nullopt, "");
  }
}

}  // namespace morv::upload
