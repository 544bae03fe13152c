/*
 * Decides for each write of a saved plan whether it is still to be made, and makes those that are.
 * plan() gets the products' present states by lookup or from the listing, and judge() stores the
 * state and the decision of judge_write() in the item. carry_out() must follow it, since it builds
 * journal lines and requests from both. Creates are handed to CreateSteps; updates, extra content
 * and deletions come back through answer() to on_write(). Items left over when the driver stops
 * are reported as not sent.
 */
#include "upload/apply_steps.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/text.h"
#include "upload/compare.h"
#include "upload/listing_steps.h"
#include "upload/row_feed.h"

namespace morv::upload {

using service::Answer;
using Json = nlohmann::ordered_json;

namespace {

// member_of() returns a reference, so the null for a missing member needs an object that outlives
// the call.
const Json NONE;

const Json& member_of(const service::ProductState& product, const std::string& key) {
  auto found = product.members.find(key);
  return found != product.members.end() ? *found : NONE;
}

ApplyDecision conflict(std::string reason) {
  // The action stays at ApplyDecision's default, which therefore has to be `conflict`.
  ApplyDecision decision;
  decision.reason = std::move(reason);
  return decision;
}

// Whether `product` holds every member of `values` (a member it lacks counts as null).
std::optional<std::string> first_difference(const service::ProductState& product,
                                            const Json& values) {
  // Members the product has beyond `values` are ignored, so what the service adds by itself makes
  // no difference. Null or empty `values` always match.
  for (auto it = values.begin(); it != values.end(); ++it) {
    const Json& held = member_of(product, it.key());
    if (!values_equal(held, *it)) {
      return fmt::format("{} is now {}, not {}", it.key(), format_value(held), format_value(*it));
    }
  }
  return std::nullopt;
}

}  // namespace

// Changes nothing itself: it compares the present state with the plan's before and after. After
// means applied, before means still to be written, and anything else is a conflict.
ApplyDecision judge_write(const records::JournalEntry& write,
                          const std::optional<service::ProductState>& now) {
  ApplyDecision decision;
  switch (write.action) {
    case records::JournalAction::create: {
      if (!now) {
        decision.action = ApplyAction::create;
        return decision;
      }
      // A product that holds all the planned members is taken for the one an earlier apply made,
      // not for a stranger under the same SKU.
      if (auto differs = first_difference(*now, write.after)) {
        return conflict("a product of this SKU is there already: " + *differs);
      }
      if (!write.kiv_after.is_null() && !values_equal(now->kiv_data, write.kiv_after)) {
        // Made, its extra content not yet delivered: that part is still to be written.
        if (!is_empty_value(now->kiv_data)) return conflict("kiv_data has changed since");
        // The patch stays empty, so carry_out() sends the extra content alone and does not create
        // the product again.
        decision.action = ApplyAction::write;
        decision.kiv_document = write.kiv_after;
        return decision;
      }
      decision.action = ApplyAction::applied;
      return decision;
    }
    case records::JournalAction::remove: {
      if (!now) {
        decision.action = ApplyAction::applied;
        return decision;
      }
      // The SKU may have been given to another product since. Equal members do not help then, as
      // the write was planned for a certain id; a plan without an id skips this check.
      if (write.id && now->id != *write.id) {
        return conflict(
            fmt::format("the SKU now names product {}, not {}", now->id.str(), write.id->str()));
      }
      // A deletion needs the whole planned state to be there still, or it would discard changes
      // made after the plan.
      if (auto differs = first_difference(*now, write.before)) return conflict(*differs);
      if (!values_equal(now->kiv_data, write.kiv_before)) {
        return conflict("kiv_data has changed since");
      }
      decision.action = ApplyAction::remove;
      return decision;
    }
    case records::JournalAction::update:
      break;
  }
  if (!now) return conflict("the product was deleted since");
  if (write.id && now->id != *write.id) {
    return conflict(
        fmt::format("the SKU now names product {}, not {}", now->id.str(), write.id->str()));
  }
  // Say the plan turns name Old into New and price 1 into 2. If the product holds New and 1, the
  // patch is just price 2; if it holds New and 3, the price matches neither side and the whole
  // product is a conflict, with no part of it written.
  for (auto it = write.after.begin(); it != write.after.end(); ++it) {
    const Json& held = member_of(*now, it.key());
    if (values_equal(held, *it)) continue;  // applied already
    // A member not in `before` is one the plan adds, so it is expected to be null or missing. The
    // test comes first because operator[] on a const object must not be given a missing key.
    const Json& was = write.before.contains(it.key()) ? write.before[it.key()] : NONE;
    if (!values_equal(held, was)) {
      return conflict(
          fmt::format("{} is now {}, not {}", it.key(), format_value(held), format_value(was)));
    }
    decision.patch[it.key()] = *it;
  }
  // A null kiv_after means that the plan leaves the extra content alone, whatever it is now.
  if (!write.kiv_after.is_null() && !values_equal(now->kiv_data, write.kiv_after)) {
    if (!values_equal(now->kiv_data, write.kiv_before)) {
      return conflict("kiv_data has changed since");
    }
    decision.kiv_document = write.kiv_after;
  }
  decision.action =
      decision.patch.empty() && !decision.kiv_document ? ApplyAction::applied : ApplyAction::write;
  return decision;
}

ApplySteps::ApplySteps(ProductDriver& driver, CreateSteps& create, records::ResumeLog& log)
    : driver_(driver), create_(create), log_(log) {
  // Makes products finished by CreateSteps count as applied, like the writes made here.
  create_.created_as = RowOutcome::applied;
}

Product ApplySteps::product(std::size_t index, int step) {
  Product product;
  product.key = index;
  product.row_number = index + 1;
  product.sku = items_[index].write.sku;
  product.id = items_[index].write.id;
  product.steps = this;
  product.step = step;
  return product;
}

void ApplySteps::plan(const std::vector<records::JournalEntry>& writes, bool by_listing) {
  items_.clear();
  for (const records::JournalEntry& write : writes) items_.push_back({write, {}, {}});
  // Marks the items that need no report at the end: those handed to the driver, whose outcome
  // comes with their answer, and those judged from the listing.
  std::vector<bool> judged(items_.size(), false);
  auto judge_index = [&](std::size_t index, std::optional<service::ProductState> now) {
    judged[index] = true;
    judge(product(index, find), std::move(now), 200);
  };
  if (!by_listing) {
    std::size_t position = 0;
    driver_.drive([&](Product& next) {
      if (position == items_.size()) return false;
      judged[position] = true;
      next = product(position++, find);
      return true;
    });
  } else {
    std::unordered_map<std::string, std::size_t> waiting;
    for (std::size_t i = 0; i < items_.size(); ++i) waiting.emplace(items_[i].write.sku, i);
    ListingSteps listing(
        driver_,
        [&](service::ProductState state) {
          auto found = waiting.find(listed_sku(state));
          if (found == waiting.end()) return;
          const std::size_t index = found->second;
          waiting.erase(found);
          judge_index(index, std::move(state));
        },
        [&] {
          // What is still waiting at the end of the listing has no product. judge_index() leaves
          // `waiting` untouched, so it can be called while going through it.
          for (const auto& [sku, index] : waiting) judge_index(index, std::nullopt);
          waiting.clear();
        });
    listing.read_all();
    for (const std::string& line : listing.findings()) driver_.console().print_error(line);
  }
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Without the end callback, SKUs not seen in the listing stay unjudged, and are reported as
    // not sent rather than taken for deleted.
    if (judged[i]) continue;
    Product never = product(i, find);
    driver_.decide(never, RowOutcome::not_sent, std::nullopt, "");
  }
}

std::size_t ApplySteps::planned(ApplyAction action) const {
  std::size_t count = 0;
  for (const Item& item : items_) count += item.decision && item.decision->action == action;
  return count;
}

void ApplySteps::judge(Product product, std::optional<service::ProductState> now,
                       std::optional<long> status) {
  Item& item = items_[product.key];
  item.decision = judge_write(item.write, now);
  // Moved only after judge_write() has read it. carry_out() takes the id and the values from
  // before from this copy.
  item.now = std::move(now);
  // Only these two outcomes are final in the first pass. Creates, writes and removals get theirs
  // in the second.
  if (item.decision->action == ApplyAction::applied) {
    record_if_unfinished(item.write);
    driver_.decide(product, RowOutcome::already_applied, status, "");
  } else if (item.decision->action == ApplyAction::conflict) {
    driver_.console().print_error(fmt::format("SKU {}: left alone, changed since the plan: {}.",
                                              base::printable(product.sku),
                                              base::printable(item.decision->reason)));
    driver_.decide(product, RowOutcome::conflict, status, item.decision->reason);
  }
}

void ApplySteps::carry_out() {
  std::size_t position = 0;
  driver_.drive([&](Product& next) {
    for (; position < items_.size(); ++position) {
      Item& item = items_[position];
      if (!item.decision) continue;
      const ApplyAction action = item.decision->action;
      if (action == ApplyAction::applied || action == ApplyAction::conflict) continue;
      next = product(position++, find);
      // The id found on the service is used, because the plan may have none, as for a create whose
      // extra content is still to be delivered.
      if (item.now) next.id = item.now->id;
      if (action == ApplyAction::create) {
        // The create way, with its resume log and journal lines.
        next.id.reset();
        auto work = std::make_unique<RowWork>();
        work->mapped.post_data = item.write.after;
        // Extra content that is no object, such as null, becomes an empty object here.
        work->mapped.kiv_data =
            item.write.kiv_after.is_object() ? item.write.kiv_after : Json::object();
        next.data = std::move(work);
        create_.start(next);
        return true;
      }
      if (action == ApplyAction::remove) {
        // Journaled with its whole state, so an undo can make it again.
        records::JournalEntry line{next.sku, next.id, records::JournalAction::remove};
        // Taken from the product as found, not from the plan, so members the plan does not mention
        // are kept as well. The state is there, since a removal is decided only for a product that
        // exists.
        line.before = item.now->members;
        line.kiv_before = item.now->kiv_data;
        next.journal_line = std::move(line);
        next.step = remove;
        return true;
      }
      records::JournalEntry line{next.sku, next.id, records::JournalAction::update};
      // The line names only what this run changes. If name was applied earlier and just price goes
      // from 1 to 2, it holds price 1 before and 2 after, so undoing it leaves name alone.
      for (auto it = item.decision->patch.begin(); it != item.decision->patch.end(); ++it) {
        line.before[it.key()] = member_of(*item.now, it.key());
        line.after[it.key()] = *it;
      }
      if (item.decision->kiv_document) {
        line.kiv_before = item.now->kiv_data;
        line.kiv_after = *item.decision->kiv_document;
      }
      // One line covers the members and the extra content, even when they take two requests.
      next.journal_line = std::move(line);
      next.step = item.decision->patch.empty() ? kiv : update;
      return true;
    }
    return false;
  });
  // `position` stands after the last item the driver took, so these are writes that were never
  // started. Items settled in the first pass have their outcome and are skipped.
  for (; position < items_.size(); ++position) {
    const Item& item = items_[position];
    if (!item.decision || item.decision->action == ApplyAction::applied ||
        item.decision->action == ApplyAction::conflict) {
      continue;
    }
    Product never = product(position, find);
    driver_.decide(never, RowOutcome::not_sent, std::nullopt, "");
  }
}

RequestKind ApplySteps::request_kind(const Product& product) const {
  switch (product.step) {
    case update:
      return RequestKind::update;
    case kiv:
      return RequestKind::kiv;
    case remove:
      return RequestKind::remove;
    default:
      return RequestKind::lookup;
  }
}

void ApplySteps::send(service::MorvServer& server, service::MorvServer::Tag tag,
                      const Product& product) {
  const Item& item = items_[product.key];
  switch (product.step) {
    case find:
      server.start_lookup(tag, product.sku);
      return;
    case update:
      server.start_update(tag, *product.id, item.decision->patch);
      return;
    case kiv:
      server.start_kiv(tag, *product.id, *item.decision->kiv_document);
      return;
    // Serves `remove`; creates never come here, as CreateSteps has taken them over. A new step
    // needs a case here and in request_kind(), whose default is a lookup.
    default:
      server.start_delete(tag, *product.id);
      return;
  }
}

void ApplySteps::answer(Product product, const Answer& answered) {
  if (product.step != find) {
    on_write(std::move(product), answered);
    return;
  }
  if (answered.kind == Answer::Kind::refused) {
    // No decision is stored, so planned() does not count the item and carry_out() skips it.
    driver_.refused(product, answered, "the lookup failed: ");
    return;
  }
  std::optional<service::ProductState> now;
  if (answered.kind == Answer::Kind::found) now = answered.product;
  judge(std::move(product), std::move(now), answered.status);
}

void ApplySteps::on_write(Product product, const Answer& answered) {
  const Item& item = items_[product.key];
  const bool gone = answered.kind == Answer::Kind::not_found;
  // Finding the product gone fulfils a deletion. For the other steps not_found is passed on as a
  // refusal below.
  if (product.step == remove && (answered.kind == Answer::Kind::accepted || gone)) {
    driver_.decide(product, RowOutcome::applied, answered.status, "");
    return;
  }
  if (answered.kind != Answer::Kind::accepted) {
    driver_.refused(product, answered, "");
    return;
  }
  // The members are in, but the product is not finished: it goes round once more for its extra
  // content and is decided on that answer.
  if (product.step == update && item.decision->kiv_document) {
    product.step = kiv;
    driver_.launch(std::move(product));
    return;
  }
  // Matters for a create of which only the extra content was missing: now that it is delivered,
  // the log's open entry can be closed.
  record_if_unfinished(item.write);
  driver_.decide(product, RowOutcome::applied, answered.status, "");
}

void ApplySteps::record_if_unfinished(const records::JournalEntry& write) {
  // Made by an apply that was stopped before the log recorded it (or its extra content was
  // delivered): recorded now.
  if (write.action != records::JournalAction::create) return;
  // A copy of its own, so `entry` stays valid while the log is changed below.
  const nlohmann::ordered_json unfinished = log_.unfinished();
  auto entry = unfinished.find(write.sku);
  if (entry == unfinished.end()) return;
  // An id: recorded already, its extra content was pending; null: its create's answer was lost.
  if (entry->is_null()) {
    log_.created(write.sku, std::nullopt);
  } else {
    log_.settle(write.sku);
  }
}

}  // namespace morv::upload
