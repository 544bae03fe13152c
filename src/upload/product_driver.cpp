/*
 * Moves products through requests in rounds. Each round of drive() looks for stop requests, starts
 * products while there is room, syncs the journal lines just added, sends what waited for them,
 * then waits for answers and passes them to the products' step sets. A product with a request sits
 * in active_ under its tag and is moved out before its step set sees the answer, so a further
 * request needs another launch(). Products outside active_ wait in held_back_ or to_hand_on_.
 * Stops and failures share stopping_, which launch() reads to decline first writes, and outcomes
 * are booked in decide().
 */
#include "upload/product_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "base/text.h"
#include "upload/progress_words.h"

namespace morv::upload {

namespace {

// How often the driver looks at the stop requests once the wake-up descriptor cannot tell it
// (it stays readable after the first request).
constexpr std::chrono::milliseconds STOP_POLL{100};

}  // namespace

// launch() calls this only when request_kind() says none, so a step set that can answer none has
// to override it.
void StepSet::resolve(Product) {
  throw std::logic_error("a step that needs no request in a set that has none");
}

// Reached from flush() for products passed to when_durable(); a step set that uses that call has
// to override this.
void StepSet::durable(Product) {
  throw std::logic_error("a product handed on after the journal's sync to a set that never asks");
}

// Gives one outcome whatever the reason. A step set that tells abandoned requests, which may have
// reached the service, from those never sent needs its own override.
UnsentOutcome StepSet::unsent(const Product&, Unsent, std::string message) {
  return {RowOutcome::not_sent, std::move(message)};
}

// The server, console, interrupts, report and settings are kept by reference or bare pointer and
// must outlive the driver. Nothing is opened here.
ProductDriver::ProductDriver(service::MorvServer& server, base::Console& console,
                             const base::Interrupts& interrupts, Report* report,
                             const UploadSettings& settings, std::optional<JournalTarget> journal)
    : server_(server),
      console_(console),
      interrupts_(interrupts),
      report_(report),
      settings_(settings),
      journal_target_(std::move(journal)) {}

ProductDriver::~ProductDriver() = default;

// Throws when the run was given no journal target, so a product may carry a journal line only in a
// run that keeps a journal. Until the first call journal_ is null, which flush() and
// journal_written() allow for.
records::JournalWriter& ProductDriver::journal() {
  if (!journal_) {
    if (!journal_target_) throw std::logic_error("a journal line without a journal");
    journal_ =
        std::make_unique<records::JournalWriter>(journal_target_->path, server_.server_url(),
                                                 journal_target_->log_path, console_.wall_now());
  }
  return *journal_;
}

// Call it once per product: nothing here notices a second call, which would count the product and
// report it again.
void ProductDriver::decide(const Product& product, RowOutcome outcome, std::optional<long> status,
                           std::string message, std::string changes) {
  // What stands for no row (a listing's page) has no outcome of its own.
  if (!product.counted) return;
  switch (outcome) {
    case RowOutcome::created:
      ++(product.earlier ? counts_.recovered : counts_.created);
      break;
    case RowOutcome::exists:
      ++counts_.skipped;
      break;
    case RowOutcome::failed:
      ++counts_.failed;
      // failed_kiv is a part of failed, not a separate total: a recorded product that fails adds
      // to both.
      if (product.recorded) ++counts_.failed_kiv;
      break;
    case RowOutcome::not_sent:
      ++counts_.not_sent;
      break;
    case RowOutcome::unknown:
      ++counts_.unknown;
      break;
    case RowOutcome::logged:
      ++counts_.logged;
      break;
    case RowOutcome::updated:
      ++counts_.updated;
      break;
    case RowOutcome::unchanged:
      ++counts_.unchanged;
      break;
    case RowOutcome::not_found:
      ++counts_.not_found;
      // Products finish out of file order with several in flight: the lowest rows are kept.
      not_found_.emplace(product.row_number, product.sku);
      // The map is sorted by row, so its last entry is the highest. With rows 2, 4, 6, 8 and 9
      // held, row 3 comes in and row 9 goes out.
      if (not_found_.size() > NAMED_NOT_FOUND) not_found_.erase(std::prev(not_found_.end()));
      break;
    case RowOutcome::would_create:
      ++counts_.would_create;
      break;
    case RowOutcome::would_update:
      ++counts_.would_update;
      break;
    case RowOutcome::restored:
      ++counts_.restored;
      break;
    case RowOutcome::deleted:
      ++counts_.deleted;
      break;
    case RowOutcome::conflict:
      ++counts_.conflicts;
      break;
    case RowOutcome::already_undone:
      ++counts_.already_undone;
      break;
    case RowOutcome::exported:
      ++counts_.exported;
      break;
    case RowOutcome::applied:
      ++counts_.applied;
      break;
    case RowOutcome::already_applied:
      ++counts_.already_applied;
      break;
    case RowOutcome::absent:
      ++counts_.absent;
      break;
    case RowOutcome::absent_deleted:
      ++counts_.absent_deleted;
      break;
    case RowOutcome::recreated:
      ++counts_.recreated;
      break;
  }
  const bool not_created = outcome == RowOutcome::failed || outcome == RowOutcome::not_sent ||
                           outcome == RowOutcome::unknown;
  if (not_created && !product.recorded) {
    // Only the latest run can grow. Rows 4, 5, 6 and 9 become (4,3) and (9,1), while row 5
    // followed by row 4 makes two runs, which keeps the order decided.
    if (!not_created_.empty() &&
        not_created_.back().first + not_created_.back().second == product.row_number) {
      ++not_created_.back().second;
    } else {
      not_created_.emplace_back(product.row_number, 1);
    }
  }
  if (progress_ != nullptr && product.number > 0 && outcome != RowOutcome::not_sent &&
      outcome != RowOutcome::unknown) {
    progress_->step(progress_tally(settings_, outcome));
  }
  if (report_ == nullptr) return;
  RowResult result;
  result.row = product.row_number;
  result.sku = product.sku;
  result.outcome = outcome;
  result.id = product.id;
  result.status = status;
  result.message = std::move(message);
  result.changes = std::move(changes);
  report_->write(result);
}

std::vector<std::size_t> ProductDriver::not_created() const {
  // The lengths are added up first so that the rows are stored in one allocation: (4,3) and (9,1)
  // reserve 4 places and give 4, 5, 6, 9.
  std::size_t count = 0;
  for (const auto& run : not_created_) count += run.second;
  std::vector<std::size_t> rows;
  rows.reserve(count);
  for (const auto& [first, length] : not_created_) {
    for (std::size_t row = first; row < first + length; ++row) rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> ProductDriver::first_not_found() const {
  std::vector<std::string> skus;
  for (const auto& [row, sku] : not_found_) skus.push_back(sku);
  return skus;
}

void ProductDriver::drive(const Source& next, const std::function<bool()>& more) {
  // The lines a round's answers give (a plan's, an undo's) go out together at its end.
  struct HeldLines {
    base::Console& console;
    // Tied to scope so that the hold ends on return and also when a step set throws.
    explicit HeldLines(base::Console& c) : console(c) { console.hold_lines(true); }
    ~HeldLines() { console.hold_lines(false); }
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;
  } held(console_);
  bool exhausted = false;
  for (;;) {
    // Stops are looked at before anything starts, and requests already queued get their turn
    // before new products are asked for.
    watch_stop();
    server_.start_queued();
    while (!stopping_ && !exhausted && server_.has_room()) {
      Product product;
      if (!next(product)) {
        // Once set, `next` is not asked again. If more() says yes, only this round's filling ends
        // and `next` is tried again after the coming answers.
        exhausted = !more || !more();
        break;
      }
      launch(std::move(product));
    }
    // Has to come before the wait: products with a new journal line are in active_ but their
    // requests have not been sent, so no answer could come for them.
    flush();
    // held_back_ counts too, since its products are not in active_ and would otherwise be left
    // without an outcome.
    if (active_.empty() && held_back_.empty() && (stopping_ || exhausted)) return;
    // Before the first stop request the wait may last a second, with the descriptor there to end
    // it. Afterwards the descriptor is left out and the wait is 100 ms, so a second request or the
    // end of the grace is soon seen.
    const bool wake = interrupts_.count() == 0;
    auto answers = server_.wait(wake ? std::chrono::milliseconds(1000) : STOP_POLL,
                                wake ? interrupts_.wake_fd() : -1);
    for (auto& [tag, answered] : answers) {
      auto found = active_.find(tag);
      // An earlier answer of the same batch may have removed this product, through take_back() or
      // a failure that stops first writes.
      if (found == active_.end()) continue;
      Product product = std::move(found->second);
      // Erased before answer() runs, because the step set may launch, take back or fail products
      // and so change active_.
      active_.erase(found);
      answer(std::move(product), std::move(answered));
    }
    console_.flush_lines();
    if (progress_ != nullptr) progress_->tick();
  }
}

void ProductDriver::launch(Product product) {
  const RequestKind kind = product.steps->request_kind(product);
  if (kind == RequestKind::none) {
    // The pointer is copied before the product is moved from. Such a product gets no tag and takes
    // no place in active_.
    StepSet* steps = product.steps;
    steps->resolve(std::move(product));
    return;
  }
  const bool writes = kind != RequestKind::lookup;
  // Tested before the stop, and without regard to `wrote`: a refusal also declines the later
  // writes of a product that wrote already.
  if (writes && writes_refused_) {
    unsent(product, Unsent::declined, *writes_refused_);
    return;
  }
  // After a stop request (seen by watch_stop or not yet) or a failure that ends the run no
  // product starts writing; one that wrote already finishes its own writes (a created product
  // still gets its extra content).
  if (writes && !product.wrote && (stopping_ || interrupts_.count() > 0)) {
    unsent(product, Unsent::declined, stop_text());
    return;
  }
  // Creates wait here as well as updates; lookups pass. With update A on its way, update B and
  // create C are held while lookup D is sent.
  if (writes && first_update_ == FirstUpdate::on_its_way) {
    held_back_.push_back(std::move(product));
    return;
  }
  // Comes after the declining checks: an update that is declined must not take this place, or the
  // others would wait for an answer that never comes.
  if (kind == RequestKind::update && first_update_ == FirstUpdate::not_yet) {
    first_update_ = FirstUpdate::on_its_way;
    product.alone = true;
  }
  // Tags are not reused, so a late answer cannot be taken for another product's.
  const service::MorvServer::Tag tag = next_tag_++;
  const bool wait_for_sync = product.journal_line.has_value();
  if (wait_for_sync) {
    // Its request goes once the line is on disk (flush()), with the others of this round.
    journal().add(*product.journal_line);
    // Cleared so that launching the product again for its next step does not add the same line
    // twice.
    product.journal_line.reset();
    unsynced_.push_back(tag);
  }
  // Stored first, because send() looks the product up by its tag.
  active_.emplace(tag, std::move(product));
  if (!wait_for_sync) send(tag);
}

void ProductDriver::send(service::MorvServer::Tag tag) {
  Product& product = active_.at(tag);
  const bool writes = product.steps->request_kind(product) != RequestKind::lookup;
  // Worked out before `wrote` is set: a product's first write gets true, its next one false.
  // stop_first_writes() uses this to pick which queued requests to take back.
  product.first_write = writes && !product.wrote;
  if (writes) product.wrote = true;
  product.steps->send(server_, tag, product);
}

std::string ProductDriver::stop_text() const {
  return interrupted_ || interrupts_.count() > 0 ? "not sent: the run was interrupted"
                                                 : "not sent: the run ended";
}

void ProductDriver::stop_first_writes() {
  // Waiting for the journal's sync: not sent yet.
  std::vector<service::MorvServer::Tag> still;
  for (service::MorvServer::Tag tag : unsynced_) {
    auto found = active_.find(tag);
    if (found == active_.end()) continue;
    // A product that wrote before keeps its place, and its next write goes out at the coming
    // flush().
    if (found->second.wrote) {
      still.push_back(tag);
      continue;
    }
    // Decided before the erase, which ends the life of the product it refers to.
    unsent(found->second, Unsent::declined, stop_text());
    active_.erase(found);
  }
  unsynced_ = std::move(still);
  // Waiting for room in the pool: taken back.
  const auto first_writes = [this](service::MorvServer::Tag tag) {
    auto found = active_.find(tag);
    return found != active_.end() && found->second.first_write;
  };
  for (service::MorvServer::Tag tag : server_.cancel_queued(first_writes)) {
    auto found = active_.find(tag);
    // Dropped rather than declined: send() has already run for these, though their requests were
    // still queued.
    unsent(found->second, Unsent::dropped, stop_text());
    active_.erase(found);
  }
}

void ProductDriver::take_back(const std::function<bool(const Product&)>& which) {
  for (auto it = active_.begin(); it != active_.end();) {
    if (!which(it->second)) {
      ++it;
      continue;
    }
    server_.abandon(it->first);
    // The tag leaves the sync list together with the product, so that the list names only products
    // in active_.
    unsynced_.erase(std::remove(unsynced_.begin(), unsynced_.end(), it->first), unsynced_.end());
    it = active_.erase(it);
  }
}

// The product has no tag while it waits here; the next flush() hands it on.
void ProductDriver::when_durable(Product product) { to_hand_on_.push_back(std::move(product)); }

void ProductDriver::flush() {
  // Rounds with nothing waiting skip the disk sync.
  if (unsynced_.empty() && to_hand_on_.empty()) return;
  // One fdatasync covers every line of the round.
  if (journal_) journal_->sync();
  for (service::MorvServer::Tag tag : unsynced_) {
    if (active_.count(tag) != 0) send(tag);
  }
  // Cleared before durable() is called: that may launch products with new journal lines, whose
  // tags have to stay for the next sync.
  unsynced_.clear();
  // Taken into a local list because durable() may call when_durable() again, which would grow the
  // list being walked.
  std::vector<Product> waiting = std::move(to_hand_on_);
  to_hand_on_.clear();
  for (Product& product : waiting) {
    StepSet* steps = product.steps;
    steps->durable(std::move(product));
  }
}

void ProductDriver::answer(Product product, service::Answer answered) {
  const bool alone = product.alone;
  // Set before the step set runs, so that a write it launches at once is not held back. A request
  // that got no answer ends the waiting too.
  if (alone) first_update_ = FirstUpdate::answered;
  if (answered.kind == service::Answer::Kind::no_answer) {
    fail_later(product, std::nullopt, std::move(answered.message));
  } else {
    StepSet* steps = product.steps;
    steps->answer(std::move(product), answered);
  }
  // What waited behind the first update goes now, unless its answer ended the run or said the
  // service allows no updates (launch declines them then).
  if (alone) {
    std::vector<Product> waiting = std::move(held_back_);
    held_back_.clear();
    // launch() judges each one afresh by the present state, and as the first update is now
    // answered none returns to held_back_.
    for (Product& held : waiting) launch(std::move(held));
  }
}

// Only launch() reads this, so writes already launched are not touched.
void ProductDriver::refuse_writes(std::string message) { writes_refused_ = std::move(message); }

// Books the outcome only; taking the product out of active_ or held_back_ is left to the caller.
void ProductDriver::unsent(const Product& product, Unsent why, std::string message) {
  UnsentOutcome outcome = product.steps->unsent(product, why, std::move(message));
  decide(product, outcome.outcome, std::nullopt, std::move(outcome.message));
}

// With keep_going, 400, 404 and 422 let the run go on, while 401, 429 and 500 end it. Without it
// every refusal ends the run.
bool ProductDriver::can_go_on(const service::Answer& answered) const {
  const long status = answered.status;
  return settings_.keep_going && status >= 400 && status < 500 && status != 401 && status != 403 &&
         status != 405 && status != 429;
}

void ProductDriver::refused(const Product& product, const service::Answer& answered,
                            std::string_view prefix) {
  // Asked before the two ways part, so a refusal that ends the run can get a hint as well.
  if (!hint_ && hint_of_) hint_ = hint_of_(product, answered);
  if (can_go_on(answered)) {
    console_.print_error(fmt::format("Row {}, SKU {}: {}", product.row_number,
                                     base::printable(product.sku), answered.message));
    refusals_.add(product.row_number, answered.status,
                  refusal_reason(answered.message, product.sku, product.id));
    decide(product, RowOutcome::failed, answered.status, std::string(prefix) + answered.body);
  } else {
    fail_later(product, answered.status, answered.message);
  }
}

// Both stages can run in one call: when two requests have come by the first look, first writes are
// dropped, the message is printed and the rest is abandoned at once.
void ProductDriver::watch_stop() {
  const int requests = interrupts_.count();
  if (requests == 0) return;
  const auto now = console_.steady_now();
  if (stops_seen_ == 0) {
    stops_seen_ = 1;
    stopping_ = true;
    interrupted_ = true;
    // Counted from when the driver sees the request. With a grace of 10 s and a first look at
    // second 50, the first look at or after second 60 abandons what is left.
    stop_deadline_ = now + settings_.stop_grace;
    // Done before the message, so that the number it names leaves out the first writes just
    // dropped.
    stop_first_writes();
    // What stands for no row in flight is a page of the listing, and is called so when it is
    // all there is.
    const bool pages_only = std::none_of(active_.begin(), active_.end(),
                                         [](const auto& entry) { return entry.second.counted; });
    // none_of is also true of an empty map, hence the separate test that something is in flight.
    if (!active_.empty() && pages_only) {
      console_.print_error(
          "Stopping after the page of the listing in flight; press Ctrl-C again to stop now.");
    } else if (!active_.empty()) {
      console_.print_error(
          active_.size() == 1
              ? "Stopping after the product in flight; press Ctrl-C again to stop now."
              : fmt::format("Stopping after the {} products in flight; press Ctrl-C again to "
                            "stop now.",
                            active_.size()));
    }
    if (server_.pausing()) {
      // A Retry-After wait ends at once: what waits for it is not sent.
      for (service::MorvServer::Tag tag : server_.cancel_queued()) {
        auto found = active_.find(tag);
        if (found == active_.end()) continue;
        unsent(found->second, Unsent::dropped, "not sent: the run was interrupted");
        active_.erase(found);
      }
    }
  }
  if (requests >= 2 || now >= stop_deadline_) {
    server_.abandon_all();
    // What the log holds of them stays as it is: a continuing run finishes them.
    for (const auto& [tag, product] : active_) {
      unsent(product, Unsent::abandoned, "in flight when the run was interrupted");
    }
    // With active_ and held_back_ emptied and stopping_ set, drive() can reach its return.
    active_.clear();
    unsynced_.clear();
    for (const Product& product : held_back_) {
      unsent(product, Unsent::declined, "not sent: the run was interrupted");
    }
    held_back_.clear();
  }
}

void ProductDriver::fail_later(const Product& product, std::optional<long> status,
                               std::string message) {
  decide(product, RowOutcome::failed, status, server_.shown_body(message));
  // The first failure is the one kept. Products that fail later, while the run winds down, are
  // still decided as failed above.
  if (!failure_) {
    failure_ = std::move(message);
    failed_row_ = FailedRow{product.row_number, product.sku, status.value_or(0)};
  }
  // After a stop request this is already set and watch_stop() has dropped the first writes.
  // interrupted_ is left alone, which keeps a failure apart from a stop request.
  if (!stopping_) {
    stopping_ = true;
    stop_first_writes();
  }
}

}  // namespace morv::upload
