#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/interrupts.h"
#include "base/progress.h"
#include "records/journal.h"
#include "service/answer.h"
#include "service/morv_server.h"
#include "upload/product.h"
#include "upload/refusal_groups.h"
#include "upload/report.h"
#include "upload/step_set.h"
#include "upload/upload_counts.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// Where a run's journal goes, opened at its first line (a run that changes nothing leaves none).
struct JournalTarget {
  std::string path;
  std::string log_path;  // the resume log's, as the journal's header names it
};

// Runs products through the service for every kind of run, up to the server's number in flight
// at once: it owns the products in flight, starts their requests (a product's journal line is
// made durable before its request goes), hands each answer to the product's step set, watches
// the stop requests, and decides each product's one outcome (one count, one report line). What
// a kind of run does with a product is its StepSet.
//
// A failure that ends the run, or a stop request, stops new products from starting, and no
// product writes for the first time after it (a lookup in flight does not turn into an update);
// a product that wrote already finishes its own writes and is recorded. failure() tells of a
// failure. The first stop request is acknowledged at once and lets the products in flight finish
// (a Retry-After wait ends at once, its requests not sent); the second one, or the stop grace
// (settings.stop_grace on the console's clock), abandons them. The run's first update goes
// alone: other writes wait until it is answered.
class ProductDriver {
 public:
  // Fills in the next product to start (its step set, step and shared fields); false when there
  // is none.
  using Source = std::function<bool(Product&)>;

  // `report` (may be null) gets a line for every product decided. With settings.keep_going a
  // product refused with a 4xx status (other than 401, 403, 405 and 429) is reported and
  // counted as failed, and the run goes on. `journal`: where the journal goes, if the run keeps
  // one.
  ProductDriver(service::MorvServer& server, base::Console& console,
                const base::Interrupts& interrupts, Report* report, const UploadSettings& settings,
                std::optional<JournalTarget> journal = {});
  ~ProductDriver();
  ProductDriver(const ProductDriver&) = delete;
  ProductDriver& operator=(const ProductDriver&) = delete;

  // Starts products from `next` while there is room, handles stop requests, and takes answers
  // until nothing is in flight and nothing more may start. When `next` has nothing now, `more`
  // (when given) tells whether it may have later (it waits for what a product in flight
  // brings); otherwise it is done.
  void drive(const Source& next, const std::function<bool()>& more = {});

  // Starts the request of the product's current step, or holds it (behind the run's first
  // update; until its journal line is durable), or declines it (a product's first write after
  // the run stopped; any write after the service said it allows no updates).
  void launch(Product product);
  // Hands the product back to its step set's durable() once every journal line written so far
  // is on disk (at the end of this round).
  void when_durable(Product product);
  // The product's one outcome: counted, stepped on the progress display (products a row feed
  // started, unless never sent), written to the report, and listed for --failed-rows when it
  // failed or was not sent and the log does not hold its SKU. `changes`: what an update changed
  // (or a plan would), for the report.
  void decide(const Product& product, RowOutcome outcome, std::optional<long> status,
              std::string message, std::string changes = {});
  // Takes back the products in flight (or waiting to be sent) that `which` picks: their requests
  // are abandoned, no answer comes for them, and they have no outcome. For a request made ahead
  // of time that turned out not to be wanted (a listing's next page).
  void take_back(const std::function<bool(const Product&)>& which);
  // A failure that ends the run, once the products in flight are done; the product fails.
  void fail_later(const Product& product, std::optional<long> status, std::string message);
  // A refusal: with --keep-going (and a status it allows) a failed product, named on the
  // console and counted under its reason (refusals()), its report message `prefix` + the body;
  // else the failure that ends the run.
  void refused(const Product& product, const service::Answer& answer, std::string_view prefix);
  // The line that may follow a refusal, naming what would have helped; nullopt when none does.
  using RefusalHint =
      std::function<std::optional<std::string>(const Product&, const service::Answer&)>;
  // Asked of each refusal until it gives a line (one a run): see refusal_hint().
  void set_refusal_hint(RefusalHint hint) { hint_of_ = std::move(hint); }
  // The line the first refusal that had one got.
  const std::optional<std::string>& refusal_hint() const { return hint_; }
  // From now on no write starts; the writes held or launched later are not sent, reported
  // with `message` (the service said it allows no updates).
  void refuse_writes(std::string message);

  // The journal, opened at its first line.
  records::JournalWriter& journal();
  // The journal the run wrote, if it wrote one.
  const records::JournalWriter* journal_written() const { return journal_.get(); }

  // While a row feed runs: the display its products step.
  void set_progress(base::Progress* progress) { progress_ = progress; }
  base::Progress* progress() const { return progress_; }

  const UploadCounts& counts() const { return counts_; }
  // Whether the outcomes go to a report (--report).
  bool reporting() const { return report_ != nullptr; }
  // The refusals --keep-going went on past, by reason.
  const RefusalGroups& refusals() const { return refusals_; }
  // The failure that ended the run (already masked), if one did, and the product it came with.
  const std::optional<std::string>& failure() const { return failure_; }
  struct FailedRow {
    std::size_t row_number = 0;
    std::string sku;
    long status = 0;  // 0: no answer came
  };
  const std::optional<FailedRow>& failed_row() const { return failed_row_; }
  // Whether a stop request ended the run.
  bool interrupted() const { return interrupted_; }
  // Whether nothing new may start (a stop request, seen by the driver or not yet, or a failure
  // that ends the run).
  bool stopping() const { return stopping_ || interrupts_.count() > 0; }
  // The SKUs of the first NAMED_NOT_FOUND products decided as not found, in file order (the
  // rest are counted in counts().not_found).
  static constexpr std::size_t NAMED_NOT_FOUND = 5;
  std::vector<std::string> first_not_found() const;
  // Row numbers of the products that failed or were not sent and whose SKU the log does not
  // hold, in the order decided.
  std::vector<std::size_t> not_created() const;

  base::Console& console() { return console_; }
  service::MorvServer& server() { return server_; }
  const UploadSettings& settings() const { return settings_; }

 private:
  // Sends the product's request now (it is in active_ under `tag`).
  void send(service::MorvServer::Tag tag);
  // Makes the journal lines added since the last call durable, then sends their requests and
  // hands on the products that waited for them.
  void flush();
  void answer(Product product, service::Answer answer);
  void watch_stop();
  // The run stops: first writes waiting for the journal's sync or for room in the pool are not
  // sent after all.
  void stop_first_writes();
  // The report's message of a write not sent because the run stopped.
  std::string stop_text() const;
  // Decides a product whose request is not sent after all.
  void unsent(const Product& product, Unsent why, std::string message);
  // Whether --keep-going lets the run go on past this refusal.
  bool can_go_on(const service::Answer& answer) const;

  service::MorvServer& server_;
  base::Console& console_;
  const base::Interrupts& interrupts_;
  Report* report_;
  const UploadSettings& settings_;
  std::optional<JournalTarget> journal_target_;
  std::unique_ptr<records::JournalWriter> journal_;
  base::Progress* progress_ = nullptr;

  UploadCounts counts_;
  RefusalGroups refusals_;
  RefusalHint hint_of_;
  std::optional<std::string> hint_;
  std::optional<std::string> failure_;
  std::optional<FailedRow> failed_row_;
  bool stopping_ = false;
  bool interrupted_ = false;
  int stops_seen_ = 0;
  std::chrono::steady_clock::time_point stop_deadline_{};
  service::MorvServer::Tag next_tag_ = 1;
  std::map<service::MorvServer::Tag, Product> active_;
  std::vector<service::MorvServer::Tag> unsynced_;  // in active_, waiting for the journal's sync
  std::vector<Product> to_hand_on_;                 // when_durable, waiting for the sync
  // The first update goes alone: until it is answered, other writes wait here (a service that
  // allows no updates then stops the run before any other write).
  enum class FirstUpdate { not_yet, on_its_way, answered } first_update_ = FirstUpdate::not_yet;
  std::vector<Product> held_back_;
  std::optional<std::string> writes_refused_;  // why no write starts any more
  // not_created() as runs of row numbers that follow one another (first, count): a run that
  // ends early leaves every row after it not sent, in a row.
  std::vector<std::pair<std::size_t, std::size_t>> not_created_;
  std::map<std::size_t, std::string> not_found_;  // row number -> SKU, the first few by row
};

}  // namespace morv::upload
