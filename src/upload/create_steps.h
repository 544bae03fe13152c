#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "records/resume_log.h"
#include "service/answer.h"
#include "upload/product_driver.h"
#include "upload/row_feed.h"
#include "upload/step_set.h"

namespace morv::upload {

// The create way of a row, with the resume log following every step: create -> duplicate rule
// -> judge -> record -> extra content -> done (the log's begin, created and settle), so a kill
// leaves nothing a continuing run cannot finish. A create whose outcome is unknown (an earlier
// run's, or one whose answer was lost) that meets the duplicate refusal is looked up and claimed
// only when the service's product carries exactly this row's values. Also finishes what an
// earlier run's log holds as unfinished (recover).
class CreateSteps : public StepSet {
 public:
  enum Step {
    create,  // the product's create
    kiv,     // its extra content, by id
    lookup,  // recovery: is the product of an unknown create ours?
    verify,  // recovery: does the service still hold the logged id for the SKU?
    claim,   // a create of unknown outcome was refused as a duplicate: is it ours?
  };

  // `input_path` names the file in messages. With `journaled` (an update run) every create is
  // journaled before it is sent (with no id) and again once created (with its id, durable before
  // the log records it), and a create the service refused, or that was never sent, gets a line
  // saying so, so an undo deletes only what was made.
  CreateSteps(ProductDriver& driver, records::ResumeLog& log, const std::string& input_path,
              bool journaled);

  // Sets a row's product (made by a RowFeed, or handed over by the update way) on its create.
  void start(Product& product);
  // Whether an earlier create of the SKU may have been carried out (recovery could not tell):
  // a duplicate refusal of its row is then looked at again.
  bool outcome_unknown(std::string_view sku) const {
    return unknown_outcome_.count(std::string(sku)) != 0;
  }

  // Called, when set, for a create refused as a duplicate whose outcome was known, once per
  // product: the product appeared on the service since the run looked (an update run looks
  // again). Unset, it is reported as existing.
  std::function<void(Product)> appeared;
  // The outcome a product this run created comes to (an apply calls it applied).
  RowOutcome created_as = RowOutcome::created;

  // Finishes what the log holds as unfinished, before anything else is posted. An id means the
  // extra content is still to be delivered: it is, once a lookup shows the service still holds
  // that id for the SKU (another id, no such product, or a 404 to the delivery: the entry goes
  // and the row fails; a lookup that cannot be answered leaves the entry). Null means the create
  // was sent but its outcome is unknown: the product is looked up by SKU and claimed only when
  // it carries exactly the values this run would send; else the entry goes, and the row is
  // posted as usual, its create still of unknown outcome (a duplicate refusal then looks again
  // before it says the product exists). `row_of` maps those SKUs to their rows in `feed`;
  // `logged` tells whether the log's "posted_skus" holds a SKU. Returns the SKUs whose rows
  // must not be posted again (claimed, finished or failed here).
  std::unordered_set<std::string> recover(const RowFeed& feed,
                                          const std::map<std::string, std::size_t>& row_of,
                                          const std::function<bool(std::string_view)>& logged);

  RequestKind request_kind(const Product& product) const override;
  void send(service::MorvServer& server, service::MorvServer::Tag tag,
            const Product& product) override;
  void answer(Product product, const service::Answer& answer) override;
  void durable(Product product) override;
  UnsentOutcome unsent(const Product& product, Unsent why, std::string message) override;

 private:
  void on_create(Product product, const service::Answer& answer);
  void on_kiv(Product product, const service::Answer& answer);
  void on_lookup(Product product, const service::Answer& answer);
  void on_verify(Product product, const service::Answer& answer);
  void on_claim(Product product, const service::Answer& answer);
  // The product is shown to be the one this run would create: recorded, then its extra content.
  void take_over(Product product, const service::Answer& answer, std::string_view how);
  // A product this run created (or claimed) goes into the log, after its journal line when the
  // run keeps one; then its extra content.
  void record_created(Product product);
  // Reported as existing (the duplicate rule).
  void exists(const Product& product, const service::Answer& answer);
  // The journal's line of a create that made nothing (refused, or never sent).
  void journal_refused(const Product& product);

  ProductDriver& driver_;
  records::ResumeLog& log_;
  const std::string& input_path_;
  bool journaled_;
  std::unordered_set<std::string> taken_;            // rows recovery decided
  std::unordered_set<std::string> unknown_outcome_;  // SKUs whose earlier create may have gone
};

}  // namespace morv::upload
