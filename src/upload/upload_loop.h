#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "records/journal.h"
#include "records/resume_log.h"
#include "service/morv_server.h"
#include "upload/compare.h"
#include "upload/report.h"
#include "upload/row_store.h"
#include "upload/undo_plan.h"
#include "upload/upload_counts.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// Where an update run's journal goes, opened at its first change (a run that changes nothing
// leaves none).
struct JournalTarget {
  std::string path;
  std::string log_path;  // the resume log's, as the journal's header names it
};

// Runs products through the service, up to the server's number in flight at once, one loop for
// every kind of run. A create goes create -> duplicate rule -> judge -> record -> extra content
// -> done, and the resume log follows every step (begin, created, settle), so a kill leaves
// nothing a continuing run cannot finish. In an update run (settings.existing == update) a row
// goes lookup -> absent: the create way (or "not found") -> present: compare -> the members
// that differ (PATCH) and the extra content when it differs, each change journaled and durable
// before its request -> or unchanged, nothing sent. A plan (settings.plan) stops every row at
// what it would do. Undo takes the products of a journal instead of rows.
//
// Every row (or undone product) the loop takes gets exactly one outcome (one report line, one
// count). A failure that ends the run stops new products from starting; the products in flight
// finish and are recorded, and failure() tells it. The first stop request is acknowledged at
// once and lets the products in flight finish (a Retry-After wait ends at once, its requests
// not sent); the second one, or the stop grace (settings.stop_grace on the console's clock),
// abandons them.
class UploadLoop {
 public:
  // `log` may be null only for a plan, which writes nothing; `journal` is where an update run's
  // journal goes. `report` (may be null) gets a line for every row the loop decides. With
  // settings.keep_going a product refused with a 4xx status (other than the duplicate rule,
  // 401, 403, 405 and 429) is reported and counted as failed, and the loop goes on.
  UploadLoop(service::MorvServer& server, records::ResumeLog* log, base::Console& console,
             const base::Interrupts& interrupts, const csv_input::Header& header,
             const csv_input::ColumnPlan& plan, const std::string& input_path, Report* report,
             const UploadSettings& settings, std::optional<JournalTarget> journal = {});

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
  // Takes the rows `order` names, in that order, stepping `progress` as each is decided. Rows
  // not sent because the loop ended early are reported as such.
  void post(const RowStore& rows, const std::vector<std::size_t>& order, base::Progress& progress);

  // Reports the rows `order` names as not sent (the loop ended before posting them).
  void not_sent(const RowStore& rows, const std::vector<std::size_t>& order, std::size_t from = 0);

  // Undo, first pass: looks up every product of `products` (merged from a journal) and decides
  // what undo does to it; nothing is written. With settings.plan each product's line is shown.
  void plan_undo(const std::vector<JournaledProduct>& products);
  // Undo, second pass: carries out what plan_undo() decided, products that need a write only.
  void undo();
  // What plan_undo() decided, per action, for the question before undo() and its counts.
  std::size_t undo_planned(UndoAction action) const;
  // The SKUs of products undo removed (or found gone): the resume log forgets them.
  const std::set<std::string>& forgotten() const { return forgotten_; }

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
  // The journal the run wrote, if it wrote one.
  const records::JournalWriter* journal() const { return journal_.get(); }

 private:
  enum class Step {
    create,        // the product's create
    kiv,           // its extra content, by id
    lookup,        // recovery: is the product of an unknown create ours?
    verify,        // recovery: does the service still hold the logged id for the SKU?
    claim,         // a create of unknown outcome was refused as a duplicate: is it ours?
    find,          // an update run or a plan: what does the service hold for the SKU?
    update,        // the members that differ (PATCH)
    undo_find,     // undo: what does the service hold for the SKU now?
    undo_restore,  // undo: the members from before (PATCH)
    undo_kiv,      // undo: the extra content from before
    undo_delete,   // undo: a product the journaled runs created
  };
  struct Product {
    std::size_t row = 0;         // in the row store
    std::size_t row_number = 0;  // as validation numbers rows (undo: the product's place)
    std::size_t number = 0;      // in the order post() started it, from 1; 0 in recovery
    std::string sku;
    std::optional<service::ProductId> id;  // once created (or named by the log, or found)
    long create_status = 0;
    Step step = Step::create;
    bool recovering = false;       // finishing what an earlier run left unfinished
    bool outcome_unknown = false;  // an earlier create of this row may have been carried out
    bool recorded = false;         // the log holds its SKU
    bool claimed = false;          // created by an earlier create, shown to be ours
    bool looked_again = false;     // refused as a duplicate after a lookup found nothing
    bool updating = false;         // an update's writes (its outcome is "updated")
    bool first_update = false;     // the run's first update, which goes alone
    csv_input::MappedRow mapped;
    // The extra-content document its kiv step sends: an update's or an undo's; else the row's.
    std::optional<nlohmann::ordered_json> kiv_document;
    std::string note;          // the report's message once it is created
    RowComparison comparison;  // an update: what differs
    std::optional<records::JournalEntry>
        journal_line;            // written and synced before the request goes
    std::size_t undo_index = 0;  // undo: its place in undo_items_
  };
  using Source = std::function<bool(Product&)>;
  using Answer = service::Answer;

  // Starts products from `next` while there is room, handles stop requests, and takes answers
  // until nothing is in flight and nothing more may start.
  void drive(const Source& next);
  // Starts the product's request for its step (held back while the first update is on its
  // way; journal lines are made durable before their requests go).
  void launch(Product product);
  void start_request(service::MorvServer::Tag tag, const Product& product);
  // Makes the journal lines added since the last call durable, then sends their requests and
  // records the creates that waited for their line.
  void flush();
  void answer(Product product, Answer answer);

  // The create way (upload_loop_create.cpp).
  void on_create(Product& product, const Answer& answer);
  void on_kiv(Product& product, const Answer& answer);
  void on_lookup(Product& product, const Answer& answer);
  void on_verify(Product& product, const Answer& answer);
  void on_claim(Product& product, const Answer& answer);
  // The product is shown to be the one this run would create: recorded, then its extra content.
  void take_over(Product& product, const Answer& answer, std::string_view how);
  // A product this run created (or claimed) goes into the log, after its journal line in an
  // update run; then its extra content.
  void record_created(Product product);
  void finish_record(Product product);
  // Reported as existing (the duplicate rule).
  void exists(const Product& product, const Answer& answer);

  // The update way and the plan (upload_loop_update.cpp).
  void on_find(Product& product, const Answer& answer);
  void on_update(Product& product, const Answer& answer);
  // A row whose SKU the service lacks: created, or "not found" (--missing skip).
  void missing(Product& product, const Answer& answer);
  // The plan's line for a product, and the report's message of an update.
  std::string changes_text(const RowComparison& comparison) const;

  // Undo (upload_loop_undo.cpp).
  void on_undo_find(Product& product, const Answer& answer);
  void on_undo_write(Product& product, const Answer& answer);
  void decide_undone(const Product& product, std::optional<long> status);

  void watch_stop();
  // A failure that ends the run, once the products in flight are done.
  void fail_later(const Product& product, std::optional<long> status, std::string message);
  // A refusal: with --keep-going a failed row, else the failure that ends the run.
  void refused(const Product& product, const Answer& answer, std::string_view prefix);
  // Whether --keep-going lets the run go on past this refusal.
  bool can_go_on(const Answer& answer) const;
  // The row's one outcome: counted, stepped on the progress display (rows of post() that were
  // sent), written to the report, and listed for --failed-rows when not created.
  void decide(const Product& product, RowOutcome outcome, std::optional<long> status,
              std::string message);
  // Loads a row's record and maps it.
  void map(Product& product, const RowStore& rows);
  // The journal, opened at its first line.
  records::JournalWriter& journal_writer();
  bool update_mode() const { return settings_.existing == ExistingRows::update; }

  service::MorvServer& server_;
  records::ResumeLog* log_;
  base::Console& console_;
  const base::Interrupts& interrupts_;
  const csv_input::Header& header_;
  const csv_input::ColumnPlan& plan_;
  const std::string& input_path_;
  Report* report_;
  const UploadSettings& settings_;
  std::optional<JournalTarget> journal_target_;
  std::unique_ptr<records::JournalWriter> journal_;
  KivColumns kiv_columns_;

  UploadCounts counts_;
  std::optional<std::string> failure_;
  std::optional<FailedRow> failed_row_;
  bool stopping_ = false;
  bool interrupted_ = false;
  int stops_seen_ = 0;
  std::chrono::steady_clock::time_point stop_deadline_{};
  service::MorvServer::Tag next_tag_ = 1;
  std::map<service::MorvServer::Tag, Product> active_;
  std::vector<service::MorvServer::Tag> unsent_;  // in active_, waiting for the journal's sync
  std::vector<Product> to_record_;                // created, waiting for the journal's sync
  // The first update goes alone: until it is answered, other writes wait here (a service that
  // allows no updates then stops the run before any other write).
  enum class FirstUpdate { not_yet, on_its_way, answered } first_update_ = FirstUpdate::not_yet;
  std::vector<Product> held_back_;
  bool updates_refused_ = false;           // the service allows no updates: nothing more is written
  std::unordered_set<std::string> taken_;  // rows recovery decided
  std::unordered_set<std::string> unknown_outcome_;  // SKUs whose earlier create may have gone
  std::set<std::string> warned_members_;             // not compared: said once a run
  base::Progress* progress_ = nullptr;               // while post() runs
  std::size_t started_ = 0;  // products started by post(), for the trace's numbering
  std::vector<std::size_t> not_created_;
  // Undo: the journal's products and what plan_undo() decided for each.
  struct UndoItem {
    JournaledProduct product;
    std::optional<UndoStep> step;
  };
  std::vector<UndoItem> undo_items_;
  std::set<std::string> forgotten_;
};

}  // namespace morv::upload
