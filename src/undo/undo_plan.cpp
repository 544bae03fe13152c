/*
 * Works out, without touching the service, how to take back what a run wrote to its products.
 * Journal lines are folded into one record per SKU, and each record is then weighed against the
 * product found now, which gives a single step to carry out or a conflict. Values are compared
 * with values_equal, so a current 15.0 counts as the written "15". Nothing is kept between calls:
 * deciding again after a half-finished undo yields what is still left to do.
 */
#include "undo/undo_plan.h"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

namespace morv::undo {

using upload::format_value;
using upload::values_equal;
namespace {

using Json = nlohmann::ordered_json;

// How the current product stands against a set of member values: the first member that differs
// (as a conflict's reason would name it) and the members that cannot be compared.
struct Holding {
  bool holds = true;
  std::string first_difference;
};

// Looks only at the members named in `values`; others the product has do not matter. A member that
// is absent or structured goes to `not_compared` and leaves `holds` true, so an empty `values`
// holds for any product.
Holding holding(const service::ProductState& product, const Json& values,
                std::vector<std::string>* not_compared) {
  Holding result;
  for (auto it = values.begin(); it != values.end(); ++it) {
    auto current = product.members.find(it.key());
    if (current == product.members.end() || current->is_structured()) {
      if (not_compared) not_compared->push_back(it.key());
      continue;
    }
    // Only the first difference is worded, but the loop runs on so that `not_compared` is
    // complete.
    if (result.holds && !values_equal(*current, *it)) {
      result.holds = false;
      result.first_difference =
          fmt::format("{} is now {}, not {}", it.key(), format_value(*current), format_value(*it));
    }
  }
  return result;
}

bool kiv_holds(const service::ProductState& product, const Json& document) {
  return values_equal(product.kiv_data, document);
}

// The "before" of every member the journal wrote: a member with no "before" was empty.
Json full_before(const JournaledProduct& journaled) {
  Json before = journaled.before;
  for (auto it = journaled.after.begin(); it != journaled.after.end(); ++it) {
    // Gives each written member an entry, which decide_undo relies on: an `after` of {"name":"b"}
    // with no "before" yields {"name":""}.
    if (!before.contains(it.key())) before[it.key()] = "";
  }
  return before;
}

// Builds a fresh step, so a patch the caller had begun to gather is dropped and a conflict carries
// no partial restore.
UndoStep conflict(std::string reason, std::vector<std::string> not_compared = {}) {
  UndoStep step;
  step.action = UndoAction::conflict;
  step.reason = std::move(reason);
  step.not_compared = std::move(not_compared);
  return step;
}

}  // namespace

std::vector<JournaledProduct> merge_journal(const std::vector<records::JournalEntry>& entries) {
  // A refused create takes back the create line of its SKU before it: nothing was made.
  std::vector<bool> taken_back(entries.size(), false);
  std::unordered_map<std::string, std::size_t> pending_create;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const records::JournalEntry& entry = entries[i];
    if (entry.action != records::JournalAction::create) continue;
    if (!entry.refused) {
      pending_create[entry.sku] = i;
      continue;
    }
    taken_back[i] = true;
    auto pending = pending_create.find(entry.sku);
    if (pending != pending_create.end()) {
      taken_back[pending->second] = true;
      // Erased so that a second refusal cannot take back the same line. With create, refused,
      // create for one SKU, entries 0 and 1 are dropped and entry 2 still counts.
      pending_create.erase(pending);
    }
  }
  std::vector<JournaledProduct> merged;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (taken_back[i]) continue;
    const records::JournalEntry& entry = entries[i];
    // merged.size() is the slot a new product is about to get; for a SKU seen before, try_emplace
    // keeps the old slot.
    auto [at, added] = index.try_emplace(entry.sku, merged.size());
    if (added) merged.push_back(JournaledProduct{entry.sku, entry.id});
    // Bound after the push_back, which may move the elements; the reference is good for this pass
    // only.
    JournaledProduct& product = merged[at->second];
    if (entry.id) product.id = entry.id;
    if (entry.action == records::JournalAction::create) product.created = true;
    if (entry.action == records::JournalAction::remove) {
      product.removed = true;
      // A deletion replaces what earlier lines merged here instead of filling gaps, because
      // recreating needs the state at the moment of deletion.
      product.before = entry.before;
      product.kiv_before = entry.kiv_before;
      continue;
    }
    for (auto it = entry.before.begin(); it != entry.before.end(); ++it) {
      // The first value wins: a price going 10, 12, 15 over two lines keeps "10" here, while the
      // next loop overwrites `after` until it holds "15".
      if (!product.before.contains(it.key())) product.before[it.key()] = *it;
    }
    for (auto it = entry.after.begin(); it != entry.after.end(); ++it) {
      product.after[it.key()] = *it;
    }
    if (!entry.kiv_after.is_null()) {
      // Tested before the flag is set, so the first line that wrote a document supplies
      // kiv_before, even when that is null.
      if (!product.kiv_written) product.kiv_before = entry.kiv_before;
      product.kiv_written = true;
      product.kiv_after = entry.kiv_after;
    }
  }
  return merged;
}

UndoStep decide_undo(const JournaledProduct& journaled,
                     const std::optional<service::ProductState>& product) {
  // Decided first because absence means something else here: it is the state the run left, so
  // there is work to do.
  if (journaled.removed) {
    UndoStep step;
    if (!product) {
      step.action = UndoAction::recreate;
      return step;
    }
    Holding before = holding(*product, journaled.before, &step.not_compared);
    if (!before.holds) return conflict("a product of this SKU is there, not the one deleted");
    if (!kiv_holds(*product, journaled.kiv_before)) {
      return conflict("a product of this SKU is there, not the one deleted (kiv_data differs)");
    }
    step.action = UndoAction::already_undone;
    return step;
  }
  if (!product) {
    if (!journaled.created) return conflict("the product was deleted since");
    UndoStep step;
    step.action = UndoAction::already_undone;
    step.forget_sku = true;
    return step;
  }
  if (journaled.id && product->id != *journaled.id) {
    return conflict(fmt::format("the SKU now names product {}, not {}", product->id.str(),
                                journaled.id->str()));
  }

  UndoStep step;
  if (journaled.created) {
    Holding after = holding(*product, journaled.after, &step.not_compared);
    // Its extra content may never have been delivered; somebody else's would not be empty.
    const bool kiv_held = !journaled.kiv_written || kiv_holds(*product, journaled.kiv_after) ||
                          upload::is_empty_value(product->kiv_data);
    if (!kiv_held) {
      // A member difference comes first and the note is appended to it, as in: name is now "x",
      // not "b"; kiv_data too.
      after.first_difference += after.holds ? "kiv_data has changed since" : "; kiv_data too";
    }
    if (!after.holds || !kiv_held) {
      return conflict(after.first_difference, std::move(step.not_compared));
    }
    step.action = UndoAction::remove;
    step.forget_sku = true;
    return step;
  }

  // Part by part: each member, and the extra content.
  const Json before = full_before(journaled);
  for (auto it = journaled.after.begin(); it != journaled.after.end(); ++it) {
    auto current = product->members.find(it.key());
    if (current == product->members.end() || current->is_structured()) {
      step.not_compared.push_back(it.key());
      continue;
    }
    // The const operator[] needs the key to exist, which full_before has made sure of.
    const Json& was = before[it.key()];
    // Asked before the `after` test: with "10" before, "10.0" after and 10 now, both match and
    // nothing needs sending.
    if (values_equal(*current, was)) continue;  // put back already
    if (!values_equal(*current, *it)) {
      return conflict(
          fmt::format("{} is now {}, not {}", it.key(), format_value(*current), format_value(*it)),
          std::move(step.not_compared));
    }
    step.patch[it.key()] = was;
    step.changes.push_back({it.key(), *current, was});
  }
  if (journaled.kiv_written && !kiv_holds(*product, journaled.kiv_before)) {
    if (!kiv_holds(*product, journaled.kiv_after)) {
      return conflict("kiv_data has changed since", std::move(step.not_compared));
    }
    // A null kiv_before gives {} with the flag set. The optional then has a value, so the step is
    // a restore even when the patch is empty.
    step.kiv_restored_as_empty = !journaled.kiv_before.is_object();
    step.kiv_document = step.kiv_restored_as_empty ? Json::object() : journaled.kiv_before;
  }
  // Members that could not be compared do not count here: if nothing else is left to put back, the
  // product is already undone.
  step.action =
      step.patch.empty() && !step.kiv_document ? UndoAction::already_undone : UndoAction::restore;
  return step;
}

const char* undo_outcome_name(UndoAction action) {
  switch (action) {
    case UndoAction::restore:
      return "restored";
    case UndoAction::remove:
      return "deleted";
    case UndoAction::recreate:
      return "recreated";
    case UndoAction::already_undone:
      return "already-undone";
    case UndoAction::conflict:
      return "conflict";
  }
  return "";
}

}  // namespace morv::undo
