#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "base/interrupts.h"
#include "base/progress.h"
#include "csv_input/column_plan.h"
#include "csv_input/header.h"
#include "csv_input/row_mapping.h"
#include "service/morv_server.h"
#include "upload/report.h"
#include "upload/resume_log.h"
#include "upload/row_store.h"
#include "upload/upload_counts.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// Runs products through the service, up to the server's number in flight at once. Each product
// goes create -> duplicate rule -> judge -> record -> extra content -> done, and the resume log
// follows every step (begin, created, settle), so a kill leaves nothing a continuing run cannot
// finish. Every row the loop takes gets exactly one outcome (one report line, one count). A
// failure that ends the run stops new products from starting; the products in flight finish and
// are recorded, and failure() tells it. The first stop request is acknowledged at once and lets
// the products in flight finish (a Retry-After wait ends at once, its requests not sent); the
// second one, or the stop grace (settings.stop_grace on the console's clock), abandons them.
class UploadLoop {
 public:
  // `report` (may be null) gets a line for every row the loop decides. With
  // settings.keep_going a product refused with a 4xx status (other than the duplicate rule, 401,
  // 403 and 429) is reported and counted as failed, and the loop goes on.
  UploadLoop(service::MorvServer& server, ResumeLog& log, base::Console& console,
             const base::Interrupts& interrupts, const csv_input::Header& header,
             const csv_input::ColumnPlan& plan, const std::string& input_path, Report* report,
             const UploadSettings& settings);

  // Finishes what the log holds as unfinished, before anything else is posted. An id means the
  // extra content is still to be delivered: it is, once a lookup shows the service still holds
  // that id for the SKU (another id, no such product, or a 404 to the delivery: the entry goes
  // and the row fails; a lookup that cannot be answered leaves the entry). Null means the create
  // was sent but its outcome is unknown: the product is looked up by SKU and claimed only when
  // it carries exactly the values this run would send; else the entry goes, and the row is
  // posted as usual, its create still of unknown outcome (a duplicate refusal then looks again
  // before it says the product exists). `row_of` maps those SKUs to their rows; `logged` tells
  // whether the log's "posted_skus" holds a SKU. Returns the SKUs whose rows must not be posted
  // again (claimed, finished or failed here).
  std::unordered_set<std::string> recover(const RowStore& rows,
                                          const std::map<std::string, std::size_t>& row_of,
                                          const std::function<bool(std::string_view)>& logged);
  // Posts the rows `order` names, in that order, stepping `progress` as each is decided. Rows
  // not sent because the loop ended early are reported as such.
  void post(const RowStore& rows, const std::vector<std::size_t>& order, base::Progress& progress);

  // Reports the rows `order` names as not sent (the loop ended before posting them).
  void not_sent(const RowStore& rows, const std::vector<std::size_t>& order, std::size_t from = 0);

  const UploadCounts& counts() const { return counts_; }
  // The failure that ended the loop (already masked), if one did, and the row it came with.
  const std::optional<std::string>& failure() const { return failure_; }
  struct FailedRow {
    std::size_t row_number = 0;
    std::string sku;
    long status = 0;  // 0: no answer came
  };
  const std::optional<FailedRow>& failed_row() const { return failed_row_; }
  // Whether a stop request ended the loop.
  bool interrupted() const { return interrupted_; }
  // Row numbers of the rows that failed or were not sent and whose SKU the log does not hold
  // (a created product's pending extra content is the log's to finish), in the order decided.
  const std::vector<std::size_t>& not_created() const { return not_created_; }

 private:
  enum class Step {
    create,  // the product's create
    kiv,     // its extra content, by id
    lookup,  // recovery: is the product of an unknown create ours?
    verify,  // recovery: does the service still hold the logged id for the SKU?
    claim,   // a create of unknown outcome was refused as a duplicate: is it ours?
  };
  struct Product {
    std::size_t row = 0;         // in the row store
    std::size_t row_number = 0;  // as validation numbers rows
    std::size_t number = 0;      // in the order post() started it, from 1; 0 in recovery
    std::string sku;
    std::optional<service::ProductId> id;  // once created (or named by the log)
    long create_status = 0;
    Step step = Step::create;
    bool recovering = false;       // finishing what an earlier run left unfinished
    bool outcome_unknown = false;  // an earlier create of this row may have been carried out
    bool recorded = false;         // the log holds its SKU
    bool claimed = false;          // created by an earlier create, shown to be ours
    csv_input::MappedRow mapped;
  };
  using Source = std::function<bool(Product&)>;

  // Starts products from `next` while there is room, handles stop requests, and takes answers
  // until nothing is in flight and nothing more may start.
  void drive(const Source& next);
  void launch(Product product);
  void answer(Product product, service::Answer answer);
  void on_create(Product& product, const service::Answer& answer);
  void on_kiv(Product& product, const service::Answer& answer);
  void on_lookup(Product& product, const service::Answer& answer);
  void on_verify(Product& product, const service::Answer& answer);
  void on_claim(Product& product, const service::Answer& answer);
  // The product is shown to be the one this run would create: recorded, then its extra content.
  void take_over(Product& product, const service::Answer& answer, std::string_view how);
  // Reported as existing (the duplicate rule).
  void exists(const Product& product, const service::Answer& answer);
  void watch_stop();
  // A failure that ends the run, once the products in flight are done.
  void fail_later(const Product& product, std::optional<long> status, std::string message);
  // A refusal: with --keep-going a failed row, else the failure that ends the run.
  void refused(const Product& product, const service::Answer& answer, std::string_view prefix);
  // Whether --keep-going lets the run go on past this refusal.
  bool can_go_on(const service::Answer& answer) const;
  // The row's one outcome: counted, stepped on the progress display (rows of post() that were
  // sent), written to the report, and listed for --failed-rows when not created.
  void decide(const Product& product, RowOutcome outcome, std::optional<long> status,
              std::string message);
  // Loads a row's record and maps it.
  void map(Product& product, const RowStore& rows);

  service::MorvServer& server_;
  ResumeLog& log_;
  base::Console& console_;
  const base::Interrupts& interrupts_;
  const csv_input::Header& header_;
  const csv_input::ColumnPlan& plan_;
  const std::string& input_path_;
  Report* report_;
  const UploadSettings& settings_;

  UploadCounts counts_;
  std::optional<std::string> failure_;
  std::optional<FailedRow> failed_row_;
  bool stopping_ = false;
  bool interrupted_ = false;
  int stops_seen_ = 0;
  std::chrono::steady_clock::time_point stop_deadline_{};
  service::MorvServer::Tag next_tag_ = 1;
  std::map<service::MorvServer::Tag, Product> active_;
  std::unordered_set<std::string> taken_;            // rows recovery decided
  std::unordered_set<std::string> unknown_outcome_;  // SKUs whose earlier create may have gone
  base::Progress* progress_ = nullptr;               // while post() runs
  std::size_t started_ = 0;  // products started by post(), for the trace's numbering
  std::vector<std::size_t> not_created_;
};

}  // namespace morv::upload
