#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records/journal.h"
#include "service/answer.h"
#include "service/product_id.h"
#include "upload/compare.h"

namespace morv::undo {

// Every journaled change of one SKU, merged: what the product held before the first of them and
// what the last of them left.
struct JournaledProduct {
  std::string sku;
  // The latest line's that had one; none for a create whose answer never came (the product is
  // then found by its SKU).
  std::optional<service::ProductId> id;
  bool created = false;  // a create went out, and the service did not refuse it
  // A run deleted it (a product the file did not hold): `before` and `kiv_before` are its whole
  // state then.
  bool removed = false;
  // Per member: the earliest line's "before" and the latest line's "after".
  nlohmann::ordered_json before = nlohmann::ordered_json::object();
  nlohmann::ordered_json after = nlohmann::ordered_json::object();
  // Whether a line wrote an extra-content document; then the earliest such line's kiv_before
  // and the latest such line's kiv_after.
  bool kiv_written = false;
  nlohmann::ordered_json kiv_before = nullptr;
  nlohmann::ordered_json kiv_after = nullptr;
};

// The change lines of one run merged per SKU, in the order each SKU first appears. A create the
// service refused ("refused") takes back the create line of its SKU that went before it, so only
// what was written counts.
std::vector<JournaledProduct> merge_journal(const std::vector<records::JournalEntry>& entries);

enum class UndoAction {
  restore,         // PATCH `patch` (when not empty) and POST `kiv_document` (when present)
  remove,          // DELETE the product; a 404 means it is gone already, which is done too
  recreate,        // POST the product a run deleted again (`journaled.before`), then its kiv
  already_undone,  // nothing to send
  conflict,        // changed since by somebody else: left alone, `reason` says why
};

// What undo does to one product.
struct UndoStep {
  UndoAction action = UndoAction::conflict;
  // restore: the members to set back (those whose current value is not the "before" one) and
  // the same as changes (old = the current value, new = the value restored), for the plan.
  nlohmann::ordered_json patch = nlohmann::ordered_json::object();
  std::vector<upload::MemberChange> changes;
  // restore: the extra-content document to send back, when the current one is not it.
  std::optional<nlohmann::ordered_json> kiv_document;
  // The product had no extra-content document before; there is no way to remove one, so it is
  // restored as {}: the caller says so.
  bool kiv_restored_as_empty = false;
  // remove, and already_undone of a created product: the caller takes the SKU out of the
  // resume log's posted_skus, so that a later run creates it again.
  bool forget_sku = false;
  // Merged members the lookup does not return, or returns as an object or an array: neither
  // compared nor restored (as in an update); the caller warns once per run per name.
  std::vector<std::string> not_compared;
  std::string reason;  // conflict: "price is now 13, not 15", "the product was deleted since"
};

// Decides the undo of `journaled` given the product the lookup by its SKU found (nullopt: none),
// with the equality of an update (values_equal):
// - none found: a created product is already undone; an updated one was deleted by somebody
//   (conflict);
// - a product with another id than the journal's is somebody else's (conflict); a create whose
//   answer never came names no id, and the SKU's product is taken for it by what it holds;
// - a created product that holds every merged "after" (and kiv_after when one was written, or
//   no extra content yet: its delivery may not have come) is removed; otherwise conflict;
// - a product a run deleted is made again (recreate) while its SKU is absent; one of that SKU
//   that holds the deleted state is undone already, any other is a conflict;
// - an updated product is judged part by part, each member and the extra content on its own: a
//   part that holds its "after" is put back to its "before", one that holds its "before" is done
//   already, and any other part makes the whole product a conflict. Every part done: already
//   undone. So an undo that stopped half way (a restore's extra content lost) is finished by the
//   next one.
// A member with an "after" but no "before" (a journal line that lacks it) is taken to have been
// empty before and is restored as "". A kiv_before that is null (or not an object) is restored
// as {}, flagged. Deciding again once a restore or removal went through gives already_undone.
UndoStep decide_undo(const JournaledProduct& journaled,
                     const std::optional<service::ProductState>& product);

// The report's word for an action: "restored", "deleted", "already-undone", "conflict".
const char* undo_outcome_name(UndoAction action);

}  // namespace morv::undo
