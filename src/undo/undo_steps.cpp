/*
 * Undoes journaled changes in two passes over one list of items. plan() fills the list, compares
 * what the service holds now with the journal, by lookup or from the listing, and stores the
 * resulting UndoStep in the item. carry_out() must come after it, as it reads those steps and
 * sends requests for the items that need a write. The driver takes products from a callback, and
 * their requests and replies go through send() and answer(), where product.key leads back to the
 * item. A product that needs two requests is launched again from on_write() before its outcome is
 * decided.
 */
#include "undo/undo_steps.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/text.h"
#include "upload/listing_steps.h"

namespace morv::undo {

using service::Answer;
using upload::Product;
using upload::RowOutcome;

namespace {

RowOutcome outcome_of(UndoAction action) {
  switch (action) {
    case UndoAction::restore:
      return RowOutcome::restored;
    case UndoAction::remove:
      return RowOutcome::deleted;
    case UndoAction::recreate:
      return RowOutcome::recreated;
    case UndoAction::already_undone:
      return RowOutcome::already_undone;
    case UndoAction::conflict:
      break;
  }
  return RowOutcome::conflict;
}

// A plan's line for one product of an undo, with `arrow` between old and new.
std::string undo_line(const std::string& sku, const UndoStep& step, std::string_view arrow) {
  switch (step.action) {
    case UndoAction::restore: {
      std::string line = "restore " + sku;
      std::string changes;
      for (const upload::MemberChange& change : step.changes) {
        changes += fmt::format("{}{}: {} {} {}", changes.empty() ? "" : ", ", change.member,
                               upload::format_value(change.old_value), arrow,
                               upload::format_value(change.new_value));
      }
      if (step.kiv_document) {
        changes += fmt::format("{}extra content {} {}", changes.empty() ? "" : ", ", arrow,
                               upload::format_value(*step.kiv_document));
      }
      return base::printable(changes.empty() ? line : line + ": " + changes);
    }
    case UndoAction::remove:
      // Here and in the two cases below `sku` goes out as it came, so the caller has to pass it
      // printable already, as judge() does.
      return "delete " + sku;
    case UndoAction::recreate:
      return "make again " + sku;
    case UndoAction::already_undone:
      return "already undone " + sku;
    case UndoAction::conflict:
      break;
  }
  return base::printable("conflict " + sku + ": " + step.reason);
}

// Splits the work between the passes: judge() settles at once what this denies, and carry_out()
// sends what it admits. An action that needs a request but is left out here would get its outcome
// in plan() and never be sent.
bool writes(UndoAction action) {
  return action == UndoAction::restore || action == UndoAction::remove ||
         action == UndoAction::recreate;
}

}  // namespace

UndoSteps::UndoSteps(upload::ProductDriver& driver) : driver_(driver) {}

Product UndoSteps::product(std::size_t index, int step) {
  Product product;
  // The key is the index into items_, by which send(), judge() and on_write() find the item again,
  // so items_ must not be reordered or shrunk while products are under way.
  product.key = index;
  product.row_number = index + 1;
  product.sku = items_[index].product.sku;
  product.id = items_[index].product.id;
  product.steps = this;
  product.step = step;
  return product;
}

void UndoSteps::plan(const std::vector<JournaledProduct>& products, bool by_listing) {
  items_.clear();
  for (const JournaledProduct& journaled : products) items_.push_back({journaled, std::nullopt});
  std::size_t position = 0;
  // False tells the driver that there are no more products. The parameter hides the method of the
  // same name, hence `this->product`.
  upload::ProductDriver::Source next = [&](Product& product) {
    if (position == items_.size()) return false;
    product = this->product(position++, find);
    return true;
  };
  if (!by_listing) {
    driver_.drive(next);
  } else {
    // SKU -> item, for the items whose product the listing has not shown yet.
    std::unordered_map<std::string, std::size_t> waiting;
    for (std::size_t i = 0; i < items_.size(); ++i) waiting.emplace(items_[i].product.sku, i);
    upload::ListingSteps listing(
        driver_,
        [&](service::ProductState state) {
          auto found = waiting.find(upload::listed_sku(state));
          if (found == waiting.end()) return;
          const std::size_t index = found->second;
          waiting.erase(found);
          // A listed product has no lookup reply of its own, so 200 is passed as its status.
          judge(product(index, find), std::move(state), 200);
        },
        [&] {
          // What the listing does not hold is gone.
          for (std::size_t i = 0; i < items_.size(); ++i) {
            if (!items_[i].step && waiting.count(items_[i].product.sku) != 0) {
              judge(product(i, find), std::nullopt, 200);
            }
          }
          waiting.clear();
        });
    listing.read_all();
    for (const std::string& line : listing.findings()) driver_.console().print_error(line);
    // The listing branch reports its leftovers itself, so this keeps the loop at the end from
    // deciding them a second time.
    position = items_.size();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      // When the end callback has run, `waiting` is empty and nothing is left to report. Otherwise
      // a SKU still in it is unknown rather than gone, and must not be judged as a missing
      // product.
      if (items_[i].step || waiting.count(items_[i].product.sku) == 0) continue;
      Product never = product(i, find);
      never.id.reset();
      driver_.decide(never, RowOutcome::not_sent, std::nullopt, "");
    }
  }
  // Covers the items the driver never asked for. Had it taken 2 of 5 before the run ended,
  // `position` would be 2 and items 2 to 4 would be not sent.
  for (std::size_t i = position; i < items_.size(); ++i) {
    Product never = product(i, find);
    never.id.reset();
    driver_.decide(never, RowOutcome::not_sent, std::nullopt, "");
  }
}

std::size_t UndoSteps::planned(UndoAction action) const {
  std::size_t count = 0;
  // An item whose lookup was refused or never made has no step and counts under no action, so the
  // counts may add up to less than the number of items.
  for (const Item& item : items_) count += item.step && item.step->action == action;
  return count;
}

void UndoSteps::carry_out() {
  std::size_t position = 0;
  upload::ProductDriver::Source next = [&](Product& product) {
    for (; position < items_.size(); ++position) {
      const Item& item = items_[position];
      if (!item.step || !writes(item.step->action)) continue;
      // A restore with both members and extra content starts with the PATCH, and on_write() moves
      // it on to `kiv`. With an empty patch it starts at `kiv`, which relies on the step holding a
      // kiv_document then.
      const int step = item.step->action == UndoAction::remove     ? remove
                       : item.step->action == UndoAction::recreate ? recreate
                       : !item.step->patch.empty()                 ? restore
                                                                   : kiv;
      // `position` moves past the item before it is handed over, so the loop after drive() sees
      // only items the driver did not take. If it took just the first of three restores, the other
      // two are reported as not sent.
      product = this->product(position++, step);
      return true;
    }
    return false;
  };
  driver_.drive(next);
  for (; position < items_.size(); ++position) {
    const Item& item = items_[position];
    if (!item.step || !writes(item.step->action)) continue;
    Product never = product(position, find);
    never.id.reset();
    driver_.decide(never, RowOutcome::not_sent, std::nullopt, "");
  }
}

upload::RequestKind UndoSteps::request_kind(const Product& product) const {
  switch (product.step) {
    case restore:
      return upload::RequestKind::update;
    case kiv:
      return upload::RequestKind::kiv;
    case remove:
      return upload::RequestKind::remove;
    case recreate:
      return upload::RequestKind::create;
    default:
      return upload::RequestKind::lookup;
  }
}

void UndoSteps::send(service::MorvServer& server, service::MorvServer::Tag tag,
                     const Product& product) {
  const Item& item = items_[product.key];
  switch (product.step) {
    case find:
      server.start_lookup(tag, product.sku);
      return;
    case restore:
      server.start_update(tag, *product.id, item.step->patch);
      return;
    case kiv: {
      base::Console& console = driver_.console();
      if (console.verbose()) {
        console.vlog(fmt::format("Posting KIV data for product {}", product.number));
      }
      // A product made again gets its extra content from the journal; a restored one gets the
      // document chosen by decide_undo(), which must be set by now.
      server.start_kiv(tag, *product.id,
                       item.step->action == UndoAction::recreate ? item.product.kiv_before
                                                                 : *item.step->kiv_document);
      return;
    }
    case recreate:
      server.start_create(tag, item.product.before);
      return;
    // Serves `remove`. A Step added later needs its own case both here and in request_kind(),
    // because the default there is a lookup and here a deletion.
    default:
      server.start_delete(tag, *product.id);
      return;
  }
}

void UndoSteps::answer(Product product, const Answer& answered) {
  if (product.step == find) {
    on_find(std::move(product), answered);
  } else {
    on_write(std::move(product), answered);
  }
}

void UndoSteps::on_find(Product product, const Answer& answered) {
  if (answered.kind == Answer::Kind::refused) {
    // The item keeps no step, so carry_out() passes over it and nothing is written for a product
    // whose present state is unknown.
    driver_.refused(product, answered, "the lookup failed: ");
    return;
  }
  std::optional<service::ProductState> now;
  // Any other answer that is not a refusal leaves `now` empty, which decide_undo() takes as no
  // product under this SKU.
  if (answered.kind == Answer::Kind::found) now = answered.product;
  judge(std::move(product), std::move(now), answered.status);
}

void UndoSteps::judge(Product product, std::optional<service::ProductState> now,
                      std::optional<long> status) {
  Item& item = items_[product.key];
  // Stored in the item because carry_out(), send() and on_write() read it long after this call.
  item.step = decide_undo(item.product, now);
  // A create whose answer never came is found by its SKU: the product found is the one to delete.
  if (!item.product.id && now) item.product.id = now->id;
  const UndoStep& step = *item.step;
  base::Console& console = driver_.console();
  for (const std::string& member : step.not_compared) {
    // insert() reports whether the name is new, so a member missing from a thousand products is
    // mentioned once.
    if (!warned_members_.insert(member).second) continue;
    console.print_error(fmt::format(
        "The service does not give the member \"{}\" of its products (or gives it as an object "
        "or a list), so it is neither compared nor restored.",
        base::printable(member)));
  }
  if (driver_.settings().plan) {
    console.line(undo_line(base::printable(product.sku), step, console.arrow()));
    // In plan mode the writing actions get their outcome here too, since no second pass is to
    // follow.
    driver_.decide(product, outcome_of(step.action), status, step.reason);
    return;
  }
  // What needs no write is decided now; the rest waits for carry_out().
  if (writes(step.action)) return;
  if (step.forget_sku) forgotten_.insert(product.sku);
  if (step.action == UndoAction::conflict) {
    console.print_error(fmt::format("SKU {}: left alone, changed since by somebody else: {}.",
                                    base::printable(product.sku), base::printable(step.reason)));
  }
  driver_.decide(product, outcome_of(step.action), status, step.reason);
}

void UndoSteps::on_write(Product product, const Answer& answered) {
  const UndoStep& step = *items_[product.key].step;
  if (product.step == recreate) {
    // Someone else has taken the SKU between the two passes; that product is left as it is.
    if (answered.kind == Answer::Kind::duplicate) {
      driver_.decide(product, RowOutcome::conflict, answered.status,
                     "a product of this SKU came meanwhile");
      return;
    }
    if (answered.kind != Answer::Kind::created) {
      driver_.refused(product, answered, "");
      return;
    }
    // The new product has a new id, and the `kiv` request below is addressed by it.
    product.id = answered.id;
    // Noted before the extra content is sent, so the new id is known even if that second request
    // fails.
    recreated_.emplace_back(product.sku, *answered.id);
    const nlohmann::ordered_json& kiv_before = items_[product.key].product.kiv_before;
    // Null or an empty object means there was no extra content to bring back, and the create alone
    // finishes the product.
    if (kiv_before.is_object() && !kiv_before.empty()) {
      product.step = kiv;
      driver_.launch(std::move(product));
      return;
    }
    driver_.decide(product, RowOutcome::recreated, answered.status, "");
    return;
  }
  // A product already gone is what the deletion was to achieve, so it counts as deleted, and its
  // SKU is forgotten in the same way.
  if (product.step == remove &&
      (answered.kind == Answer::Kind::accepted || answered.kind == Answer::Kind::not_found)) {
    forgotten_.insert(product.sku);
    driver_.decide(product, RowOutcome::deleted, answered.status, "");
    return;
  }
  // Has to stand before the general accepted case, which would report a product made again as
  // restored.
  if (answered.kind == Answer::Kind::accepted && product.step == kiv &&
      step.action == UndoAction::recreate) {
    driver_.decide(product, RowOutcome::recreated, answered.status, "");
    return;
  }
  if (answered.kind == Answer::Kind::accepted) {
    // The PATCH is only the first half here: the outcome waits for the extra content. The same
    // product comes back with step `kiv` and then falls through to the decision below.
    if (product.step == restore && step.kiv_document) {
      product.step = kiv;
      driver_.launch(std::move(product));
      return;
    }
    // The braces in the text are printed as they are: they show the empty JSON object that was
    // written, and are no format field.
    driver_.decide(product, RowOutcome::restored, answered.status,
                   step.kiv_restored_as_empty
                       ? "its extra content did not exist before and cannot be removed: it was "
                         "restored as {}"
                       : "");
    return;
  }
  // Only `restore` and `kiv` get this far with not_found, as a deletion has returned above.
  if (answered.kind == Answer::Kind::not_found) {
    driver_.decide(product, RowOutcome::conflict, answered.status, "the product was deleted since");
    return;
  }
  driver_.refused(product, answered, "");
}

}  // namespace morv::undo
