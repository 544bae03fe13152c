/*
 * Undoes what a journal recorded, in two passes over undo_items_. plan_undo() fills that list and
 * has each product looked up, and on_undo_find() stores the decision in the item's step. undo()
 * then sends the items whose step is restore or remove, and on_undo_write() takes the answers.
 * Both passes find their item again by undo_index, so the list must keep its order and size from
 * the first lookup to the last answer.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "upload/upload_loop.h"

// Undo in the product loop: every product a journal names is looked up and decided first (so
// the question before undoing can give the counts), then what needs a write is put back.
namespace morv::upload {

namespace {

// Conflict leaves the switch to share the final return, which also serves a value outside the
// enumerators. Without a default label, a compiler that warns about unhandled enumerators can
// point out a new action here.
RowOutcome outcome_of(UndoAction action) {
  switch (action) {
    case UndoAction::restore:
      return RowOutcome::restored;
    case UndoAction::remove:
      return RowOutcome::deleted;
    case UndoAction::already_undone:
      return RowOutcome::already_undone;
    case UndoAction::conflict:
      break;
  }
  return RowOutcome::conflict;
}

// A plan's line for one product of an undo.
std::string undo_line(const std::string& sku, const UndoStep& step) {
  switch (step.action) {
    case UndoAction::restore: {
      std::string line = "restore " + sku;
      std::string changes;
      for (const MemberChange& change : step.changes) {
        // The separator depends on what is already collected: the first change gets none, each
        // later one a comma. Extra content follows the same rule, so it can also stand first.
        changes += fmt::format("{}{}: {} \u2192 {}", changes.empty() ? "" : ", ", change.member,
                               format_value(change.old_value), format_value(change.new_value));
      }
      if (step.kiv_document) {
        changes += fmt::format("{}extra content \u2192 {}", changes.empty() ? "" : ", ",
                               format_value(*step.kiv_document));
      }
      return base::printable(changes.empty() ? line : line + ": " + changes);
    }
    case UndoAction::remove:
      // The SKU goes into this line as given, so the caller passes it through base::printable
      // first.
      return "delete " + sku;
    case UndoAction::already_undone:
      return "already undone " + sku;
    case UndoAction::conflict:
      break;
  }
  return base::printable("conflict " + sku + ": " + step.reason);
}

}  // namespace

void UploadLoop::plan_undo(const std::vector<JournaledProduct>& products) {
  undo_items_.clear();
  // An item starts without a step. It stays so when its lookup is refused or never happens, and
  // undo() passes such items by.
  for (const JournaledProduct& product : products) undo_items_.push_back({product, std::nullopt});
  std::size_t position = 0;
  Source next = [&](Product& product) {
    if (position == undo_items_.size()) return false;
    product = Product{};
    // The index counts from 0 and the row number from 1: the first journaled product has
    // undo_index 0 and row_number 1.
    product.undo_index = position++;
    product.row_number = product.undo_index + 1;
    product.sku = undo_items_[product.undo_index].product.sku;
    product.id = undo_items_[product.undo_index].product.id;
    product.step = Step::undo_find;
    return true;
  };
  drive(next);
  // Products never looked up (the loop ended early) are not sent.
  for (std::size_t i = position; i < undo_items_.size(); ++i) {
    // position is the number of products handed out. If five were planned and drive() ended after
    // three, items 3 and 4 are recorded here as rows 4 and 5.
    Product product;
    product.row_number = i + 1;
    product.sku = undo_items_[i].product.sku;
    decide(product, RowOutcome::not_sent, std::nullopt, "");
  }
}

std::size_t UploadLoop::undo_planned(UndoAction action) const {
  std::size_t count = 0;
  // The bool adds 1 or 0, and an item without a step adds 0. The counts mean something only after
  // plan_undo() has run.
  for (const UndoItem& item : undo_items_) count += item.step && item.step->action == action;
  return count;
}

void UploadLoop::on_undo_find(Product& product, const Answer& answered) {
  if (answered.kind == Answer::Kind::refused) {
    // Returning before item.step is set keeps undo() from writing to a product whose present state
    // is unknown.
    refused(product, answered, "the lookup failed: ");
    return;
  }
  UndoItem& item = undo_items_[product.undo_index];
  // Stays empty when the service lacks the product, so decide_undo() is told of the absence too.
  std::optional<service::ProductState> now;
  if (answered.kind == Answer::Kind::found) now = answered.product;
  item.step = decide_undo(item.product, now);
  const UndoStep& step = *item.step;
  for (const std::string& member : step.not_compared) {
    if (!warned_members_.insert(member).second) continue;
    console_.print_error(fmt::format(
        "The service does not give the member \"{}\" of its products (or gives it as an object "
        "or a list), so it is neither compared nor restored.",
        base::printable(member)));
  }
  if (settings_.plan) {
    console_.line(undo_line(base::printable(product.sku), step));
    decide(product, outcome_of(step.action), answered.status, step.reason);
    return;
  }
  // What needs no write is decided now; the rest waits for undo().
  if (step.action == UndoAction::already_undone || step.action == UndoAction::conflict) {
    if (step.forget_sku) forgotten_.insert(product.sku);
    if (step.action == UndoAction::conflict) {
      console_.print_error(fmt::format("SKU {}: left alone, changed since by somebody else: {}.",
                                       base::printable(product.sku), base::printable(step.reason)));
    }
    decide(product, outcome_of(step.action), answered.status, step.reason);
  }
}

void UploadLoop::undo() {
  std::size_t position = 0;
  Source next = [&](Product& product) {
    for (; position < undo_items_.size(); ++position) {
      const UndoItem& item = undo_items_[position];
      if (!item.step) continue;
      const UndoAction action = item.step->action;
      if (action != UndoAction::restore && action != UndoAction::remove) continue;
      product = Product{};
      // position moves on before the return, so the next call starts after this item instead of
      // sending it twice.
      product.undo_index = position++;
      product.row_number = product.undo_index + 1;
      product.sku = item.product.sku;
      product.id = item.product.id;
      product.kiv_document = item.step->kiv_document;
      // A restore sends its patch first if it has one. With an empty patch only the extra content
      // is left to put back, so it starts at undo_kiv.
      product.step = action == UndoAction::remove ? Step::undo_delete
                     : !item.step->patch.empty()  ? Step::undo_restore
                                                  : Step::undo_kiv;
      return true;
    }
    return false;
  };
  drive(next);
  // The same filter as in the source: items with another action were decided at the lookup, and
  // recording them here would count them twice.
  for (; position < undo_items_.size(); ++position) {
    const UndoItem& item = undo_items_[position];
    if (!item.step) continue;
    if (item.step->action != UndoAction::restore && item.step->action != UndoAction::remove) {
      continue;
    }
    Product product;
    product.row_number = position + 1;
    product.sku = item.product.sku;
    decide(product, RowOutcome::not_sent, std::nullopt, "");
  }
}

void UploadLoop::on_undo_write(Product& product, const Answer& answered) {
  // The step is present because undo() hands out only items that have one.
  const UndoStep& step = *undo_items_[product.undo_index].step;
  if (product.first_update) {
    first_update_ = FirstUpdate::answered;
    // The waiting products are taken out before launch() is called, so a change launch() makes to
    // held_back_ cannot disturb the loop. A moved-from vector has no guaranteed content, hence the
    // clear().
    std::vector<Product> waiting = std::move(held_back_);
    held_back_.clear();
    for (Product& other : waiting) launch(std::move(other));
  }
  // A product that is already gone counts as deleted, since that is the state the undo wanted.
  if (product.step == Step::undo_delete &&
      (answered.kind == Answer::Kind::accepted || answered.kind == Answer::Kind::not_found)) {
    forgotten_.insert(product.sku);
    decide(product, RowOutcome::deleted, answered.status, "");
    return;
  }
  if (answered.kind == Answer::Kind::accepted) {
    // A restore with both a patch and extra content takes two writes. Changing the step makes the
    // second accepted answer pass this branch and reach the decision below.
    if (product.step == Step::undo_restore && product.kiv_document) {
      product.step = Step::undo_kiv;
      launch(std::move(product));
      return;
    }
    decide(product, RowOutcome::restored, answered.status,
           step.kiv_restored_as_empty
               ? "its extra content did not exist before and cannot be removed: it was "
                 "restored as {}"
               : "");
    return;
  }
  if (answered.kind == Answer::Kind::not_found) {
    decide(product, RowOutcome::conflict, answered.status, "the product was deleted since");
    return;
  }
  refused(product, answered, "");
}

}  // namespace morv::upload
