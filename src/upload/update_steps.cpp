/*
 * Takes a row's product from its lookup to its one outcome. start puts it on find; on_find
 * compares the service's state with the row and either decides the product at once or launches
 * update or kiv, and on_update goes on to kiv when extra content differs too. The driver's calls
 * are told apart by product.step alone, so request_kind, send and answer must agree on what each
 * step means. States read in advance join the same path: resolve takes one from known_ and found
 * dresses it as a lookup answer for on_find.
 */
#include "upload/update_steps.h"

#include <fmt/format.h>

#include "base/text.h"

namespace morv::upload {

using service::Answer;

namespace {

// The cast is unchecked: product.data must hold an UpdateWork, which start puts there, before a
// handler asks for it.
UpdateWork& update_work(Product& product) { return static_cast<UpdateWork&>(*product.data); }
const UpdateWork& update_work(const Product& product) {
  return static_cast<const UpdateWork&>(*product.data);
}

// "price: "10" → "12", kiv:link:en: (none) → "x"": a plan's changes on one line, with `arrow`
// between old and new.
std::string plan_line(const RowComparison& comparison, std::string_view arrow) {
  std::string line;
  // The separator goes in front of each change but the first, so the two loops below can share one
  // line whichever of them is empty.
  auto add = [&line, arrow](std::string_view name, const nlohmann::ordered_json& from,
                            const nlohmann::ordered_json& to) {
    // Appended piece by piece: a plan formats every change of every row.
    if (!line.empty()) line += ", ";
    line.append(name).append(": ").append(format_value(from));
    line.append(" ").append(arrow).append(" ").append(format_value(to));
  };
  for (const MemberChange& change : comparison.changes) {
    add(change.member, change.old_value, change.new_value);
  }
  for (const KivChange& change : comparison.kiv_changes) {
    add(change.column, change.old_value, change.new_value);
  }
  return base::printable(line);
}

}  // namespace

// Keyed by member or column name: a price going from "10" to "12" gives
// {"price":{"old":"10","new":"12"}}, and no changes give {}.
std::string changes_text(const RowComparison& comparison) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::object();
  for (const MemberChange& change : comparison.changes) {
    changes[change.member] = {{"old", change.old_value}, {"new", change.new_value}};
  }
  for (const KivChange& change : comparison.kiv_changes) {
    changes[change.column] = {{"old", change.old_value}, {"new", change.new_value}};
  }
  // Indent -1 keeps the JSON on one line. With the replace handler, invalid UTF-8 in a value
  // becomes a replacement character; the default handler would throw.
  return changes.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string UpdateSteps::report_changes(const RowComparison& comparison) const {
  // Built only for a report: a plan of every row would spend a fifth of its time on it.
  return driver_.reporting() ? changes_text(comparison) : std::string();
}

UpdateSteps::UpdateSteps(ProductDriver& driver, CreateSteps* create,
                         const csv_input::ColumnPlan& plan)
    : driver_(driver), create_(create), settings_(driver.settings()), kiv_columns_(plan) {
  // The hook captures this, so the create steps must not call it once this object is gone. A plan
  // passes no create steps and needs no hook.
  if (create_ != nullptr && settings_.existing == ExistingRows::update) {
    // A create refused as a duplicate found no such product a moment ago: it has appeared
    // meanwhile, and goes the update way (once).
    create_->appeared = [this](Product product) {
      product.steps = this;
      product.step = find;
      driver_.launch(std::move(product));
    };
  }
}

void UpdateSteps::start(Product& product) {
  auto work = std::make_unique<UpdateWork>();
  // The row's part is moved across before product.data is assigned, because that assignment lets
  // go of the work it comes from.
  static_cast<RowWork&>(*work) = std::move(row_work(product));
  product.data = std::move(work);
  product.steps = this;
  product.step = find;
  if (create_ != nullptr)
    update_work(product).outcome_unknown = create_->outcome_unknown(product.sku);
}

void UpdateSteps::found(Product product, service::ProductState state) {
  Answer answer;
  answer.kind = Answer::Kind::found;
  answer.status = 200;
  // The id is copied before the next line moves the state away. Status 200 stands in for the
  // lookup's, since on_find passes it on to the outcome.
  answer.id = state.id;
  answer.product = std::move(state);
  on_find(std::move(product), answer);
}

bool UpdateSteps::absent(Product& product) {
  const std::string sku = base::printable(product.sku);
  // Tested before the plan branch, so a plan with missing rows skipped shows "not found" and not
  // "create".
  if (settings_.existing == ExistingRows::update && settings_.missing == MissingRows::skip) {
    if (settings_.plan) driver_.console().line("not found " + sku);
    driver_.decide(product, RowOutcome::not_found, 200, "");
    return false;
  }
  if (settings_.plan) {
    if (planned) {
      const RowWork& work = row_work(product);
      planned(records::create_entry(
          product.sku, std::nullopt, work.mapped.post_data,
          work.mapped.kiv_data.empty() ? std::nullopt : std::optional(work.mapped.kiv_data)));
    }
    driver_.console().line("create " + sku);
    driver_.decide(product, RowOutcome::would_create, 200, "");
    return false;
  }
  // Reached only outside a plan, where create_ must be set. True leaves the launch to the caller;
  // after false the product is decided and must not be launched.
  create_->start(product);
  return true;
}

void UpdateSteps::resolve(Product product) {
  auto state = known_.find(product.sku);
  if (state == known_.end()) {
    if (absent(product)) driver_.launch(std::move(product));
    return;
  }
  // An entry serves one product: its state is moved out before the erase destroys it, and a second
  // product of the same SKU would go the absent way.
  service::ProductState found_state = std::move(state->second);
  known_.erase(state);
  found(std::move(product), std::move(found_state));
}

RequestKind UpdateSteps::request_kind(const Product& product) const {
  switch (product.step) {
    case update:
      return RequestKind::update;
    case kiv:
      return RequestKind::kiv;
    // No request goes out for this step; the product goes on through resolve instead.
    case known:
      return RequestKind::none;
    default:
      return RequestKind::lookup;
  }
}

void UpdateSteps::send(service::MorvServer& server, service::MorvServer::Tag tag,
                       const Product& product) {
  const UpdateWork& work = update_work(product);
  switch (product.step) {
    case find:
      server.start_lookup(tag, product.sku);
      return;
    case update:
      server.start_update(tag, *product.id, work.comparison.patch);
      return;
    default: {
      base::Console& console = driver_.console();
      if (console.verbose()) {
        console.vlog(fmt::format("Posting KIV data for product {}", product.number));
      }
      // Both dereferences rest on earlier steps: on_find has set the id, and kiv is entered only
      // for a change outside the patch or after on_update saw a document.
      server.start_kiv(tag, *product.id, *work.comparison.kiv_document);
      return;
    }
  }
}

void UpdateSteps::answer(Product product, const Answer& answered) {
  switch (product.step) {
    case find:
      return on_find(std::move(product), answered);
    case update:
      return on_update(std::move(product), answered);
    default:
      return on_kiv(std::move(product), answered);
  }
}

void UpdateSteps::on_find(Product product, const Answer& answered) {
  if (answered.kind == Answer::Kind::refused) {
    driver_.refused(product, answered, "the lookup failed: ");
    return;
  }
  if (answered.kind == Answer::Kind::not_found) {
    missing(std::move(product), answered);
    return;
  }
  base::Console& console = driver_.console();
  // Kept for the later writes, which address the product by id and not by SKU.
  product.id = answered.product->id;
  const std::string sku = base::printable(product.sku);
  if (settings_.existing != ExistingRows::update) {
    // A plan of a run that skips what exists.
    console.line("exists " + sku);
    driver_.decide(product, RowOutcome::exists, answered.status, "");
    return;
  }
  UpdateWork& work = update_work(product);
  work.comparison = compare_row(work.mapped.post_data, work.mapped.kiv_data, *answered.product,
                                settings_.blank, kiv_columns_);
  // A set for the whole run remembers the members already named, so a thousand rows with the same
  // column give one message.
  for (const std::string& member : work.comparison.not_compared) {
    if (!warned_members_.insert(member).second) continue;
    console.print_error(fmt::format(
        "The service does not give the member \"{}\" of its products (or gives it as an object "
        "or a list), so that column is neither compared nor updated.",
        base::printable(member)));
  }
  if (work.comparison.unchanged()) {
    if (settings_.plan) console.line("unchanged " + sku);
    driver_.decide(product, RowOutcome::unchanged, answered.status, "");
    return;
  }
  if (settings_.plan) {
    if (planned) planned(update_entry(product.sku, *answered.product, work.comparison));
    console.line(fmt::format("update {}: {}", sku, plan_line(work.comparison, console.arrow())));
    driver_.decide(product, RowOutcome::would_update, answered.status, "",
                   report_changes(work.comparison));
    return;
  }
  // Built while the old values are still at hand, and set before the launch so that the driver has
  // the line when the request's turn comes.
  product.journal_line = update_entry(product.sku, *answered.product, work.comparison);
  // A row where only the name differs starts at update and ends there; one where only extra
  // content differs starts at kiv; with both, update comes first and on_update moves on to kiv.
  product.step = work.comparison.patch.empty() ? kiv : update;
  driver_.launch(std::move(product));
}

void UpdateSteps::missing(Product product, const Answer&) {
  product.id.reset();
  if (absent(product)) driver_.launch(std::move(product));
}

void UpdateSteps::on_update(Product product, const Answer& answered) {
  // Status 405 concerns every update and not just this row, so it is handled apart from other
  // refusals.
  const bool refused_updates = answered.kind == Answer::Kind::refused && answered.status == 405;
  if (refused_updates) {
    // Nothing else is written to a service that allows no updates.
    driver_.refuse_writes("not sent: the service does not allow updates");
    driver_.fail_later(product, answered.status,
                       "The service does not allow updates: " + answered.message);
    return;
  }
  if (answered.kind != Answer::Kind::accepted) {
    // A refusal; a 404 (gone since the lookup) too: the row is not created again behind the
    // user's back.
    driver_.refused(product, answered, "");
    return;
  }
  // The outcome waits for the extra content, as a product gets only one. If that request then
  // fails, the row counts as failed although its members were already changed.
  if (update_work(product).comparison.kiv_document) {
    product.step = kiv;
    driver_.launch(std::move(product));
    return;
  }
  driver_.decide(product, RowOutcome::updated, answered.status, "",
                 report_changes(update_work(product).comparison));
}

void UpdateSteps::on_kiv(Product product, const Answer& answered) {
  if (answered.kind == Answer::Kind::accepted) {
    driver_.decide(product, RowOutcome::updated, answered.status, "",
                   report_changes(update_work(product).comparison));
    return;
  }
  const std::string not_updated = "its extra content was not updated: ";
  // Decided as failed right here, unlike a 404 to the PATCH, which goes through the driver's
  // refused.
  if (answered.status == 404) {
    driver_.console().print_error(fmt::format(
        "Row {}, SKU {}: the service no longer has the product (id {}); its extra content was "
        "not delivered.",
        product.row_number, base::printable(product.sku), base::printable(product.id->str())));
    driver_.decide(product, RowOutcome::failed, answered.status, not_updated + answered.body);
    return;
  }
  driver_.refused(product, answered, not_updated);
}

}  // namespace morv::upload
