#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/answer.h"
#include "undo/undo_plan.h"
#include "upload/product_driver.h"
#include "upload/step_set.h"

namespace morv::undo {

// Undo on the product driver: every product a journal names is looked up and decided first
// (plan), so the question before undoing can give the counts; then what needs a write is put
// back (carry_out): the members from before (PATCH) and the extra content, or the deletion of a
// product the journaled runs created. With settings.plan the first pass shows each product's
// line and nothing is written.
class UndoSteps : public upload::StepSet {
 public:
  enum Step {
    find,      // what does the service hold for the SKU now?
    restore,   // the members from before (PATCH)
    kiv,       // the extra content from before
    remove,    // a product the journaled runs created
    recreate,  // a product a journaled run deleted, made again
  };

  explicit UndoSteps(upload::ProductDriver& driver);

  // First pass: looks up every product of `products` (merged from a journal), one lookup each
  // or, `by_listing`, from the catalogue's listing (a SKU the listing does not hold has no
  // product), and decides what undo does to it; nothing is written. Products never looked up
  // (the run ended) are not sent.
  void plan(const std::vector<JournaledProduct>& products, bool by_listing = false);
  // Second pass: carries out what plan() decided, products that need a write only.
  void carry_out();
  // What plan() decided, per action, for the question before carry_out() and its counts.
  std::size_t planned(UndoAction action) const;
  // The SKUs of products undo removed (or found gone): the resume log forgets them.
  const std::set<std::string>& forgotten() const { return forgotten_; }
  // The products undo made again, with their new ids: the journal records them.
  const std::vector<std::pair<std::string, service::ProductId>>& recreated() const {
    return recreated_;
  }

  upload::RequestKind request_kind(const upload::Product& product) const override;
  void send(service::MorvServer& server, service::MorvServer::Tag tag,
            const upload::Product& product) override;
  void answer(upload::Product product, const service::Answer& answer) override;

 private:
  void on_find(upload::Product product, const service::Answer& answer);
  // What undo does to item `index`, given the product of its SKU (none: the service has none).
  void judge(upload::Product product, std::optional<service::ProductState> now,
             std::optional<long> status);
  void on_write(upload::Product product, const service::Answer& answer);
  // The product of item `index`, on `step`.
  upload::Product product(std::size_t index, int step);

  struct Item {
    JournaledProduct product;
    std::optional<UndoStep> step;
  };
  upload::ProductDriver& driver_;
  std::vector<Item> items_;
  std::set<std::string> warned_members_;  // not compared: said once a run
  std::set<std::string> forgotten_;
  std::vector<std::pair<std::string, service::ProductId>> recreated_;
};

}  // namespace morv::undo
