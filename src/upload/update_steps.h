#pragma once

#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include "csv_input/column_plan.h"
#include "service/answer.h"
#include "upload/compare.h"
#include "upload/create_steps.h"
#include "upload/product_driver.h"
#include "upload/row_feed.h"
#include "upload/step_set.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// What an update run's product carries besides its row: what differs from the service's.
struct UpdateWork : RowWork {
  RowComparison comparison;
};

// The update way of a row, and the plan: the product is looked up by SKU; absent, it goes the
// create way (or is "not found" with --missing skip); present, it is compared with the row and
// only the members that differ are sent (PATCH), then the extra content when it differs, each
// change journaled and durable before its request; unchanged, nothing is sent. A plan
// (settings.plan) stops every product at what it would do and shows it, a line each; a plan of
// a run that skips what exists (settings.existing == skip) only tells which SKUs exist.
class UpdateSteps : public StepSet {
 public:
  enum Step {
    find,    // what does the service hold for the SKU?
    update,  // the members that differ
    kiv,     // the extra content, when it differs
    known,   // what the service holds is known already (read from the listing): no request
  };

  // `create` is the create way for SKUs the service lacks (null in a plan, which creates
  // nothing); `plan` is the file's column plan.
  UpdateSteps(ProductDriver& driver, CreateSteps* create, const csv_input::ColumnPlan& plan);

  // Sets a row's product (made by a RowFeed) on its lookup.
  void start(Product& product);
  // A plan's write, as a saved plan holds it, given when the plan decides one (unset: none).
  std::function<void(records::JournalEntry)> planned;
  // The states the products of the run are taken from instead of a lookup each (the whole
  // listing read first): a product started with `from_known` goes on with the state of its SKU
  // here, or as a SKU the service lacks when there is none.
  void know(std::unordered_map<std::string, service::ProductState> states) {
    known_ = std::move(states);
  }
  void start_known(Product& product) {
    start(product);
    product.step = known;
  }
  void resolve(Product product) override;
  // A started product whose state came from the listing instead of its lookup: `state`, or
  // none (the listing holds no product of its SKU); it goes on as after its lookup.
  void found(Product product, service::ProductState state);
  // A started product the listing holds no product of the SKU of: made ready for its create
  // (true: launch it), or decided at once (not found, or what a plan would do).
  bool absent(Product& product);

  RequestKind request_kind(const Product& product) const override;
  void send(service::MorvServer& server, service::MorvServer::Tag tag,
            const Product& product) override;
  void answer(Product product, const service::Answer& answer) override;

 private:
  void on_find(Product product, const service::Answer& answer);
  void on_update(Product product, const service::Answer& answer);
  void on_kiv(Product product, const service::Answer& answer);
  // A row whose SKU the service lacks: created, or "not found" (--missing skip).
  void missing(Product product, const service::Answer& answer);
  // changes_text of `comparison` when a report is written, else empty.
  std::string report_changes(const RowComparison& comparison) const;

  ProductDriver& driver_;
  CreateSteps* create_;
  const UploadSettings& settings_;
  KivColumns kiv_columns_;
  std::set<std::string> warned_members_;  // not compared: said once a run
  std::unordered_map<std::string, service::ProductState> known_;
};

// The report's message of an update: the changes as JSON, {"member": {"old": .., "new": ..}}.
std::string changes_text(const RowComparison& comparison);

}  // namespace morv::upload
