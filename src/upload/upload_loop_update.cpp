/*
 * Settles a looked-up row and follows an update through its answers. on_find() passes a row the
 * service lacks to missing() and compares the others; a row that differs is shown in a plan, or
 * launched as a patch, as extra content, or as one after the other. on_update() takes the answer
 * to a write and moves the row on to its extra content, to missing(), or to its outcome. The
 * comparison travels inside the Product, so the changes can still be told once the write is
 * accepted.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "upload/upload_loop.h"

// The update way of the product loop, and the plan: a row is looked up, compared with what the
// service holds, and only what differs is sent (or, in a plan, shown).
namespace morv::upload {

std::string UploadLoop::changes_text(const RowComparison& comparison) const {
  nlohmann::ordered_json changes = nlohmann::ordered_json::object();
  for (const MemberChange& change : comparison.changes) {
    changes[change.member] = {{"old", change.old_value}, {"new", change.new_value}};
  }
  for (const KivChange& change : comparison.kiv_changes) {
    changes[change.column] = {{"old", change.old_value}, {"new", change.new_value}};
  }
  // An indent of -1 keeps the text on one line. The replace handler puts a replacement character
  // where a value holds invalid UTF-8; the default handler would throw.
  return changes.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// "price: "10" → "12", kiv:link:en: (none) → "x"": a plan's changes on one line.
std::string plan_line(const RowComparison& comparison) {
  std::string line;
  auto add = [&line](std::string_view name, const nlohmann::ordered_json& from,
                     const nlohmann::ordered_json& to) {
    line += fmt::format("{}{}: {} \u2192 {}", line.empty() ? "" : ", ", name, format_value(from),
                        format_value(to));
  };
  for (const MemberChange& change : comparison.changes) {
    add(change.member, change.old_value, change.new_value);
  }
  for (const KivChange& change : comparison.kiv_changes) {
    add(change.column, change.old_value, change.new_value);
  }
  // Applied once to the finished line, which covers names and values together.
  return base::printable(line);
}

}  // namespace

void UploadLoop::on_find(Product& product, const Answer& answered) {
  if (answered.kind == Answer::Kind::refused) {
    refused(product, answered, "the lookup failed: ");
    return;
  }
  if (answered.kind == Answer::Kind::not_found) {
    missing(product, answered);
    return;
  }
  // Kept on the row because the answer is gone by the time a later write needs the id.
  product.id = answered.product->id;
  const std::string sku = base::printable(product.sku);
  if (!update_mode()) {
    // A plan of a run that skips what exists.
    console_.line("exists " + sku);
    decide(product, RowOutcome::exists, answered.status, "");
    return;
  }
  product.comparison = compare_row(product.mapped.post_data, product.mapped.kiv_data,
                                   *answered.product, settings_.blank, kiv_columns_);
  for (const std::string& member : product.comparison.not_compared) {
    // insert() reports false for a member already in the set, so a thousand rows with the same
    // column give one message. on_undo_find() uses the same set.
    if (!warned_members_.insert(member).second) continue;
    console_.print_error(fmt::format(
        "The service does not give the member \"{}\" of its products (or gives it as an object "
        "or a list), so that column is neither compared nor updated.",
        base::printable(member)));
  }
  // Tested before the plan branch, so a plan and a real run agree on which rows are unchanged.
  if (product.comparison.unchanged()) {
    if (settings_.plan) console_.line("unchanged " + sku);
    decide(product, RowOutcome::unchanged, answered.status, "");
    return;
  }
  if (settings_.plan) {
    console_.line(fmt::format("update {}: {}", sku, plan_line(product.comparison)));
    decide(product, RowOutcome::would_update, answered.status, changes_text(product.comparison));
    return;
  }
  product.updating = true;
  // Built here because the answer still holds the product's state from before the update, which an
  // undo needs.
  product.journal_line = update_entry(product.sku, *answered.product, product.comparison);
  product.kiv_document = product.comparison.kiv_document;
  // The row is known to differ, so an empty patch means that only extra content has to be sent and
  // the update step is left out.
  product.step = product.comparison.patch.empty() ? Step::kiv : Step::update;
  launch(std::move(product));
}

// Reached from on_find() and also from on_update(), when a product vanishes between its lookup and
// its update.
void UploadLoop::missing(Product& product, const Answer& answered) {
  const std::string sku = base::printable(product.sku);
  if (update_mode() && settings_.missing == MissingRows::skip) {
    if (settings_.plan) console_.line("not found " + sku);
    decide(product, RowOutcome::not_found, answered.status, "");
    return;
  }
  if (settings_.plan) {
    console_.line("create " + sku);
    decide(product, RowOutcome::would_create, answered.status, "");
    return;
  }
  // A row coming from on_update() still carries the updating mark and the id of the vanished
  // product. Both must go before it is sent as a new one.
  product.updating = false;
  product.id.reset();
  product.step = Step::create;
  launch(std::move(product));
}

void UploadLoop::on_update(Product& product, const Answer& answered) {
  // Rows in held_back_ wait for the answer to the first update. A 405 ends them as not sent; any
  // other answer, even a refusal of this one row, releases them.
  if (product.first_update) {
    first_update_ = FirstUpdate::answered;
    std::vector<Product> waiting = std::move(held_back_);
    held_back_.clear();
    if (answered.kind == Answer::Kind::refused && answered.status == 405) {
      // Nothing else is written to a service that allows no updates.
      updates_refused_ = true;
      for (Product& other : waiting) {
        decide(other, RowOutcome::not_sent, std::nullopt,
               "not sent: the service does not allow updates");
      }
      fail_later(product, answered.status,
                 "The service does not allow updates: " + answered.message);
      return;
    }
    for (Product& other : waiting) launch(std::move(other));
  }
  switch (answered.kind) {
    case Answer::Kind::accepted:
      // The row is not yet decided as updated while its extra content is outstanding.
      if (product.kiv_document) {
        product.step = Step::kiv;
        launch(std::move(product));
        return;
      }
      decide(product, RowOutcome::updated, answered.status, changes_text(product.comparison));
      return;
    case Answer::Kind::not_found:
      // Gone since the lookup: the row goes the way of a SKU the service lacks.
      missing(product, answered);
      return;
    default:
      // Reached by a row that was not the first update; there are no held-back rows to settle on
      // this path.
      if (answered.status == 405) {
        updates_refused_ = true;
        fail_later(product, answered.status,
                   "The service does not allow updates: " + answered.message);
        return;
      }
      refused(product, answered, "");
      return;
  }
}

}  // namespace morv::upload
