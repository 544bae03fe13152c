#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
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
#include "upload/upload_settings.h"

namespace morv::upload {

// What an upload did, for the summary and the closing lines.
struct UploadCounts {
  std::size_t created = 0;     // products this run created (and recorded)
  std::size_t skipped = 0;     // refused as duplicates: the service has the SKU already
  std::size_t failed = 0;      // refused rows (--keep-going), an extra content refused included
  std::size_t failed_kiv = 0;  // of those, products created whose extra content was refused
  std::size_t recovered = 0;   // products left unfinished by an earlier run, finished now
  std::size_t not_sent = 0;    // rows of post() not sent, or abandoned in flight
};

// Runs products through the service, up to the server's number in flight at once. Each product
// goes create -> duplicate rule -> judge -> record -> extra content -> done, and the resume log
// follows every step (begin, created, settle), so a kill leaves nothing a continuing run cannot
// finish. A failure that ends the run stops new products from starting; the products in flight
// finish and are recorded, and failure() tells it. The first stop request is acknowledged at
// once and lets the products in flight finish (a Retry-After wait ends at once, its requests
// not sent); the second one, or the stop grace (settings.stop_grace on the console's clock),
// abandons them.
class UploadLoop {
 public:
  // `report` (may be null) gets a line for every row the loop decides. With
  // settings.keep_going a product refused with a 4xx status (other than the duplicate rule, 401,
  // 403 and 429) is reported and counted as failed, and the loop goes on.
  UploadLoop(service::MorvServer& server, ResumeLog& log, base::Console& console,
             const base::Interrupts& interrupts, const csv_input::Header& header,
             const csv_input::ColumnPlan& plan, const std::string& input_path, Report* report,
             const UploadSettings& settings);

  // Finishes what the log holds as unfinished, before anything else is posted: an id means the
  // extra content is still to be delivered (from the row of that SKU, still in `rows`); null
  // means the create was sent but its outcome is unknown: the product is looked up by SKU and
  // claimed only when it carries exactly the values this run would send, else the entry goes
  // and the row is posted as usual. `row_of` maps those SKUs to their rows. Returns the SKUs
  // claimed, whose rows must not be posted again.
  std::unordered_set<std::string> recover(const RowStore& rows,
                                          const std::map<std::string, std::size_t>& row_of);
  // Posts the rows `order` names, in that order, stepping `progress` as each is done. Rows not
  // sent because the loop ended early are reported as such.
  void post(const RowStore& rows, const std::vector<std::size_t>& order, base::Progress& progress);

  // Reports the rows `order` names as not sent (the loop ended before posting them).
  void not_sent(const RowStore& rows, const std::vector<std::size_t>& order, std::size_t from = 0);

  const UploadCounts& counts() const { return counts_; }
  // The failure that ended the loop (already masked), if one did.
  const std::optional<std::string>& failure() const { return failure_; }
  // Whether a stop request ended the loop.
  bool interrupted() const { return interrupted_; }
  // Row numbers of the rows of post() that failed or were not sent, in the order decided.
  const std::vector<std::size_t>& not_created() const { return not_created_; }

 private:
  enum class Step { lookup, create, kiv };
  struct Product {
    std::size_t row = 0;         // in the row store
    std::size_t row_number = 0;  // as validation numbers rows
    std::size_t number = 0;      // in the order post() started it, from 1; 0 in recovery
    std::string sku;
    std::optional<service::ProductId> id;  // once created
    long create_status = 0;
    Step step = Step::create;
    bool recovering = false;
    csv_input::MappedRow mapped;
  };
  using Source = std::function<bool(Product&)>;

  // Starts products from `next` while there is room, handles stop requests, and takes answers
  // until nothing is in flight and nothing more may start.
  void drive(const Source& next, base::Progress* progress);
  void launch(Product product);
  void answer(Product product, service::Answer answer, base::Progress* progress);
  void on_create(Product& product, const service::Answer& answer, base::Progress* progress);
  void on_kiv(Product& product, const service::Answer& answer);
  void on_lookup(Product& product, const service::Answer& answer);
  void watch_stop();
  // A failure that ends the run, once the products in flight are done.
  void fail_later(const Product& product, std::optional<long> status, std::string message);
  // Whether --keep-going lets the run go on past this refusal.
  bool can_go_on(const service::Answer& answer) const;
  // The row's line in the report, and the list of rows not created.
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
  bool stopping_ = false;
  bool interrupted_ = false;
  int stops_seen_ = 0;
  std::chrono::steady_clock::time_point stop_deadline_{};
  service::MorvServer::Tag next_tag_ = 1;
  std::map<service::MorvServer::Tag, Product> active_;
  std::unordered_set<std::string> claimed_;
  std::size_t started_ = 0;  // products started by post(), for the trace's numbering
  std::vector<std::size_t> not_created_;
};

}  // namespace morv::upload
