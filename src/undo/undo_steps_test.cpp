// Undo on the product driver.
#include "undo/undo_steps.h"

#include <gtest/gtest.h>

#include "upload/test_driver.h"

namespace morv::undo {
namespace {

using namespace morv::upload::testing;

// An undo stopped half way: what was put back stays so (and is undone already for the next
// undo), the rest is reported as not sent.
TEST(UndoSteps, StoppedMidway) {
  Fixture f(rows_of(3));
  std::vector<JournaledProduct> products;
  for (int i = 1; i <= 3; ++i) {
    const std::string sku = "S" + std::to_string(i);
    f.service.created[sku] = {{"id", i}, {"sku", sku}, {"name", "New"}};
    JournaledProduct product{sku, service::ProductId::number(std::to_string(i))};
    product.before = {{"name", "Old"}};
    product.after = {{"name", "New"}};
    products.push_back(product);
  }
  f.client->before_delivery = [&f](const HttpRequest& r) {
    if (r.method == "PATCH") f.io.interrupts.raise(130);
  };
  UndoSteps steps(*f.driver);
  steps.plan(products);
  EXPECT_EQ(steps.planned(UndoAction::restore), 3u);
  steps.carry_out();
  EXPECT_TRUE(f.driver->interrupted());
  EXPECT_EQ(f.driver->counts().restored, 1u);
  EXPECT_EQ(f.driver->counts().not_sent, 2u);
  EXPECT_EQ(f.service.created["S1"]["name"], "Old");
  EXPECT_EQ(f.service.created["S2"]["name"], "New");
  EXPECT_EQ(f.service.created["S3"]["name"], "New");
  EXPECT_EQ(
      decide_undo(products[0],
                  service::ProductState{*products[0].id, {{"sku", "S1"}, {"name", "Old"}}, nullptr})
          .action,
      UndoAction::already_undone);
}

}  // namespace
}  // namespace morv::undo
