/*
 * Sorts the catalogue's listing into products the file names and products it does not. read() must
 * run first: it hands the former to the update steps, if there are any, and keeps the latter,
 * which report() then gives the outcome absent and absent_line() sums up in a sentence.
 */
#include "upload/absent_products.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "upload/listing_steps.h"

namespace morv::upload {

void AbsentProducts::read(ProductDriver& driver, const RowFeed& feed, const RowOrder& order,
                          UpdateSteps* steps, std::size_t states_kept) {
  std::unordered_set<std::string_view> in_file;
  in_file.reserve(order.size());
  // The set holds views, not copies, so the feed's SKU texts must stay in place until the listing
  // is read.
  for (std::size_t index : order) in_file.insert(feed.sku(index));
  std::unordered_map<std::string, service::ProductState> known;
  ListingSteps listing(driver, [&](service::ProductState state) {
    const std::string& text = listed_sku(state);
    if (in_file.count(text) != 0) {
      if (steps != nullptr) known.emplace(text, std::move(state));
      return;
    }
    // Copied before the state is moved from, as `text` may refer into it. With `states_kept` 2 and
    // five absent products there are five SKUs and two states, which belong to the first two SKUs.
    skus_.push_back(text);
    if (states_.size() < states_kept) states_.push_back(std::move(state));
  });
  listing.read_all();
  for (const std::string& line : listing.findings()) driver.console().print_error(line);
  complete_ = listing.complete();
  if (steps != nullptr) steps->know(std::move(known));
}

void AbsentProducts::report(ProductDriver& driver) const {
  for (const std::string& sku : skus_) {
    if (driver.settings().plan) driver.console().line("absent " + base::printable(sku));
    Product product;
    product.sku = sku;
    driver.decide(product, RowOutcome::absent, std::nullopt, "");
  }
}

std::string absent_line(const std::vector<std::string>& skus) {
  std::string named;
  for (std::size_t i = 0; i < skus.size() && i < 5; ++i) {
    named += (i == 0 ? "" : ", ") + base::printable(skus[i]);
  }
  // Seven SKUs give five names and " and 2 more; see --report".
  if (skus.size() > 5) named += fmt::format(" and {} more; see --report", skus.size() - 5);
  return fmt::format("{} product{} on the service {} not in the file: {}.", skus.size(),
                     skus.size() == 1 ? "" : "s", skus.size() == 1 ? "is" : "are", named);
}

}  // namespace morv::upload
