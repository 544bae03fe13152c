/*
 * Moves products through the service as small state machines: a product's step picks both the
 * request start_request() sends and the handler answer() calls with the reply. post() feeds rows
 * to drive(), whose rounds check for stop requests, launch products while there is room, flush the
 * journal, then wait for answers. Between rounds a product waits in active_, keyed by its
 * request's tag, in held_back_ or in to_record_, until decide() gives it its outcome. stopping_,
 * set by watch_stop() and fail_later(), shuts off new products while those already started run to
 * their end.
 */
#include "upload/upload_loop.h"

#include <fmt/format.h>

#include "base/text.h"
#include "csv_input/row.h"

namespace morv::upload {

namespace {

// How often the loop looks at the stop requests once the wake-up descriptor cannot tell it
// (it stays readable after the first request).
constexpr std::chrono::milliseconds STOP_POLL{100};

}  // namespace

// Most arguments are kept as references or pointers, input_path included, so the caller's objects
// must outlive the loop and none may be a temporary. The journal is not opened here, only its
// target is stored.
UploadLoop::UploadLoop(service::MorvServer& server, records::ResumeLog* log, base::Console& console,
                       const base::Interrupts& interrupts, const csv_input::Header& header,
                       const csv_input::ColumnPlan& plan, const std::string& input_path,
                       Report* report, const UploadSettings& settings,
                       std::optional<JournalTarget> journal)
    : server_(server),
      log_(log),
      console_(console),
      interrupts_(interrupts),
      header_(header),
      plan_(plan),
      input_path_(input_path),
      report_(report),
      settings_(settings),
      journal_target_(std::move(journal)),
      kiv_columns_(plan) {}

// Needs product.row set. The SKU is copied into the product because the record and row it is read
// from are gone when this returns; a row without one gets an empty SKU.
void UploadLoop::map(Product& product, const RowStore& rows) {
  csv_input::Record record;
  rows.get(product.row, record);
  csv_input::Row row;
  row.assign(header_, record);
  product.sku = std::string(plan_.sku_of(row).value_or(std::string_view()));
  product.row_number = record.row_number;
  product.mapped = csv_input::map_row(row, plan_);
}

records::JournalWriter& UploadLoop::journal_writer() {
  if (!journal_) {
    // Reached only when a product carries a journal line although the run was given no target, a
    // mistake in the program rather than in the input.
    if (!journal_target_) throw std::logic_error("a journal line without a journal");
    journal_ =
        std::make_unique<records::JournalWriter>(journal_target_->path, server_.server_url(),
                                                 journal_target_->log_path, console_.wall_now());
  }
  return *journal_;
}

// Call it once per product, as the product leaves the loop: nothing here notices a second call,
// which would count the row twice and write two report lines.
void UploadLoop::decide(const Product& product, RowOutcome outcome, std::optional<long> status,
                        std::string message) {
  // A product finished from an earlier run's log counts apart from those this run created.
  const bool earlier = product.recovering || product.claimed;
  bool skipped = false;
  switch (outcome) {
    case RowOutcome::created:
      ++(earlier ? counts_.recovered : counts_.created);
      break;
    case RowOutcome::exists:
      ++counts_.skipped;
      skipped = true;
      break;
    case RowOutcome::failed:
      ++counts_.failed;
      // failed_kiv is a part of failed, not an outcome beside it. A product created and logged
      // whose extra content is then refused adds 1 to both, and total() still grows by 1 because
      // it leaves failed_kiv out.
      if (product.recorded) ++counts_.failed_kiv;
      break;
    case RowOutcome::not_sent:
      ++counts_.not_sent;
      break;
    case RowOutcome::logged:
      ++counts_.logged;
      break;
    case RowOutcome::updated:
      ++counts_.updated;
      break;
    case RowOutcome::unchanged:
      ++counts_.unchanged;
      skipped = true;
      break;
    case RowOutcome::not_found:
      ++counts_.not_found;
      skipped = true;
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
  }
  const bool not_created = outcome == RowOutcome::failed || outcome == RowOutcome::not_sent;
  // A recorded product stays off the list even when it failed: it exists on the service, so
  // sending its row again would try to create it a second time.
  if (not_created && !product.recorded) not_created_.push_back(product.row_number);
  // The progress display counts the rows of post() that were sent.
  if (progress_ != nullptr && product.number > 0 && outcome != RowOutcome::not_sent) {
    progress_->step(skipped ? base::Progress::Outcome::skipped : base::Progress::Outcome::posted);
  }
  if (report_ == nullptr) return;
  RowResult result;
  result.row = product.row_number;
  result.sku = product.sku;
  result.outcome = outcome;
  result.id = product.id;
  result.status = status;
  result.message = std::move(message);
  report_->write(result);
}

void UploadLoop::post(const RowStore& rows, const std::vector<std::size_t>& order,
                      base::Progress& progress) {
  // Shared with the source below, which advances it for each row taken, so after drive() it marks
  // the first row never started. If 3 of 5 rows were taken before a stop, it is 3, and not_sent()
  // reports the entries at 3 and 4.
  std::size_t position = 0;
  // An update run and a plan look every product up first.
  const bool look_up = update_mode() || settings_.plan;
  Source next = [&](Product& product) {
    if (position == order.size()) return false;
    product = Product{};
    product.row = order[position++];
    product.step = look_up ? Step::find : Step::create;
    // Counts from 1 and carries on over repeated calls of post(). Being above 0 is also what lets
    // decide() step the progress display; recovery's products and those of not_sent() keep 0.
    product.number = ++started_;
    if (console_.verbose()) console_.vlog(fmt::format("Posting product {}", product.number));
    map(product, rows);
    product.outcome_unknown = unknown_outcome_.count(product.sku) != 0;
    return true;
  };
  progress_ = &progress;
  drive(next);
  not_sent(rows, order, position);
  progress_ = nullptr;
}

void UploadLoop::not_sent(const RowStore& rows, const std::vector<std::size_t>& order,
                          std::size_t from) {
  csv_input::Record record;
  csv_input::Row row;
  for (std::size_t position = from; position < order.size(); ++position) {
    Product product;
    product.row = order[position];
    // A row never sent is reported by its number and SKU only: no documents are made for it.
    rows.get(product.row, record);
    row.assign(header_, record);
    product.sku = std::string(plan_.sku_of(row).value_or(std::string_view()));
    product.row_number = record.row_number;
    decide(product, RowOutcome::not_sent, std::nullopt, "");
  }
}

void UploadLoop::drive(const Source& next) {
  bool exhausted = false;
  for (;;) {
    // Stop requests come first in the round, so that one seen now keeps the loop below from
    // starting anything more.
    watch_stop();
    while (!stopping_ && !exhausted && server_.pool().has_room()) {
      Product product;
      if (!next(product)) {
        exhausted = true;
        break;
      }
      launch(std::move(product));
    }
    flush();
    // Products held back count as unfinished work. Without that test the loop could return while
    // they wait, and they would never get an outcome.
    if (active_.empty() && held_back_.empty() && (stopping_ || exhausted)) return;
    // Before a stop request the descriptor ends the wait early, and the 1000 ms limit keeps the
    // progress display ticking. After one, the descriptor would end each wait at once and the loop
    // would spin, so it is left out (-1) and the 100 ms limit lets watch_stop() notice a second
    // request or the deadline.
    const bool wake = interrupts_.count() == 0;
    auto answers = server_.wait(wake ? std::chrono::milliseconds(1000) : STOP_POLL,
                                wake ? interrupts_.wake_fd() : -1);
    for (auto& [tag, answered] : answers) {
      auto found = active_.find(tag);
      if (found == active_.end()) continue;
      // The product leaves active_ before its answer is handled, since its next step is launched
      // under a new tag. A product still in active_ is therefore one without an outcome, which
      // watch_stop() relies on when it decides all that are left.
      Product product = std::move(found->second);
      active_.erase(found);
      answer(std::move(product), std::move(answered));
    }
    if (progress_ != nullptr) progress_->tick();
  }
}

void UploadLoop::launch(Product product) {
  const bool writes = product.step == Step::create || product.step == Step::kiv ||
                      product.step == Step::update || product.step == Step::undo_restore ||
                      product.step == Step::undo_kiv || product.step == Step::undo_delete;
  const bool updates = product.step == Step::update || product.step == Step::undo_restore;
  // The order of these checks matters: a refusal of updates outranks the holding back, and only a
  // write that passes both may become the first update. With updates A and B and a lookup C
  // launched in turn, A goes, B waits in held_back_, and C goes at once because it writes nothing.
  if (writes && updates_refused_) {
    decide(product, RowOutcome::not_sent, std::nullopt,
           "not sent: the service does not allow updates");
    return;
  }
  if (writes && first_update_ == FirstUpdate::on_its_way) {
    held_back_.push_back(std::move(product));
    return;
  }
  if (updates && first_update_ == FirstUpdate::not_yet) {
    first_update_ = FirstUpdate::on_its_way;
    product.first_update = true;
  }
  const service::MorvServer::Tag tag = next_tag_++;
  if (product.journal_line) {
    // Its request goes once the line is on disk (flush()), with the others of this round.
    journal_writer().add(*product.journal_line);
    // Cleared so that launching the same product again for a later step does not journal the
    // change twice.
    product.journal_line.reset();
    unsent_.push_back(tag);
  } else {
    // The request starts before the product is moved into active_, as it reads from the product.
    // No answer can be missed in between: answers are only taken in drive(), after launching.
    start_request(tag, product);
  }
  active_.emplace(tag, std::move(product));
}

void UploadLoop::start_request(service::MorvServer::Tag tag, const Product& product) {
  switch (product.step) {
    case Step::create:
      // Logged before the request goes: if the process dies in between or before the answer, the
      // next run finds the SKU with an unknown outcome and looks it up. This step uses log_
      // unchecked, so a run without a log must not reach it.
      log_->begin(product.sku);
      server_.start_create(tag, product.mapped.post_data);
      return;
    case Step::kiv:
    case Step::undo_kiv:
      if (console_.verbose()) {
        console_.vlog(product.recovering
                          ? fmt::format("Posting KIV data for the product with SKU {} (id {}), "
                                        "left unfinished by an earlier run",
                                        base::printable(product.sku),
                                        base::printable(product.id->str()))
                          : fmt::format("Posting KIV data for product {}", product.number));
      }
      server_.start_kiv(tag, *product.id,
                        product.kiv_document ? *product.kiv_document : product.mapped.kiv_data);
      return;
    case Step::lookup:
    case Step::verify:
    case Step::claim:
      if (console_.verbose()) {
        console_.vlog(fmt::format(
            product.step == Step::claim
                ? "Looking up the product with SKU {}, refused as existing though an earlier "
                  "create of it may have been carried out"
                : "Looking up the product with SKU {}, left unfinished by an earlier run",
            base::printable(product.sku)));
      }
      server_.start_lookup(tag, product.sku);
      return;
    case Step::find:
    case Step::undo_find:
      server_.start_lookup(tag, product.sku);
      return;
    case Step::update:
      server_.start_update(tag, *product.id, product.comparison.patch);
      return;
    case Step::undo_restore:
      server_.start_update(tag, *product.id, undo_items_[product.undo_index].step->patch);
      return;
    case Step::undo_delete:
      server_.start_delete(tag, *product.id);
      return;
  }
}

void UploadLoop::flush() {
  if (unsent_.empty() && to_record_.empty()) return;
  // One fdatasync covers every line of the round.
  if (journal_) journal_->sync();
  for (service::MorvServer::Tag tag : unsent_) {
    auto found = active_.find(tag);
    // A tag may have lost its product since launch(), when watch_stop() dropped it; its request is
    // then not sent.
    if (found != active_.end()) start_request(tag, found->second);
  }
  // Cleared before the creates are finished, because finishing one can launch its next step and
  // queue a new tag, which must stay for the next round's sync. to_record_ is emptied first for
  // the same reason.
  unsent_.clear();
  std::vector<Product> created = std::move(to_record_);
  to_record_.clear();
  for (Product& product : created) finish_record(std::move(product));
}

void UploadLoop::answer(Product product, Answer answered) {
  if (answered.kind == Answer::Kind::no_answer) {
    if (product.first_update) {
      // Whether updates work is still unknown; the run ends anyway.
      first_update_ = FirstUpdate::answered;
      // The held back products are decided here because nothing would launch them any more, and
      // drive() does not return until held_back_ is empty.
      for (Product& waiting : held_back_) {
        decide(waiting, RowOutcome::not_sent, std::nullopt, "not sent: the run ended");
      }
      held_back_.clear();
    }
    fail_later(product, std::nullopt, std::move(answered.message));
    return;
  }
  switch (product.step) {
    case Step::create:
      return on_create(product, answered);
    case Step::kiv:
      return on_kiv(product, answered);
    case Step::lookup:
      return on_lookup(product, answered);
    case Step::verify:
      return on_verify(product, answered);
    case Step::claim:
      return on_claim(product, answered);
    case Step::find:
      return on_find(product, answered);
    case Step::update:
      return on_update(product, answered);
    case Step::undo_find:
      return on_undo_find(product, answered);
    case Step::undo_restore:
    case Step::undo_kiv:
    case Step::undo_delete:
      return on_undo_write(product, answered);
  }
}

bool UploadLoop::can_go_on(const Answer& answered) const {
  const long status = answered.status;
  return settings_.keep_going && status >= 400 && status < 500 && status != 401 && status != 403 &&
         status != 405 && status != 429;
}

// Under keep_going a 422 costs only its own row, while a 401, a 429 or a 500 ends the run, as does
// any refusal without that setting.
void UploadLoop::refused(const Product& product, const Answer& answered, std::string_view prefix) {
  if (can_go_on(answered)) {
    console_.print_error(fmt::format("Row {}, SKU {}: {}", product.row_number,
                                     base::printable(product.sku), answered.message));
    decide(product, RowOutcome::failed, answered.status, std::string(prefix) + answered.body);
  } else {
    fail_later(product, answered.status, answered.message);
  }
}

void UploadLoop::watch_stop() {
  const int requests = interrupts_.count();
  if (requests == 0) return;
  const auto now = console_.steady_now();
  // Done once, at the first request seen, which also fixes the deadline. If two requests arrived
  // since the last look, this block and the abandoning below both run in the same call.
  if (stops_seen_ == 0) {
    stops_seen_ = 1;
    stopping_ = true;
    interrupted_ = true;
    stop_deadline_ = now + settings_.stop_grace;
    if (!active_.empty()) {
      console_.print_error(
          active_.size() == 1
              ? "Stopping after the product in flight; press Ctrl-C again to stop now."
              : fmt::format("Stopping after the {} products in flight; press Ctrl-C again to "
                            "stop now.",
                            active_.size()));
    }
    // Only while the pool is paused are queued requests dropped at the first stop; otherwise they
    // count as in flight and get their chance to finish.
    if (server_.pool().paused()) {
      // A Retry-After wait ends at once: what waits for it is not sent.
      auto dropped = server_.pool().drop_queued();
      server_.forget(dropped);
      for (service::MorvServer::Tag tag : dropped) {
        auto found = active_.find(tag);
        if (found == active_.end()) continue;
        const Product& product = found->second;
        // A create refused with Retry-After, or never sent, created nothing; an earlier one of
        // the same row may have, and its entry stays for the next run to look.
        if (product.step == Step::create && !product.outcome_unknown) log_->settle(product.sku);
        decide(product, RowOutcome::not_sent, std::nullopt,
               product.step == Step::create ? "not sent: the run was interrupted"
               : product.step == Step::kiv && !product.updating
                   ? "created, but the run was interrupted before its extra content was "
                     "delivered; the resume log keeps it unfinished"
                   : "not sent: the run was interrupted");
        active_.erase(found);
      }
    }
  }
  if (requests >= 2 || now >= stop_deadline_) {
    server_.forget(server_.pool().abandon_all());
    server_.forget(server_.pool().drop_queued());
    // Their log entries stay as they are: a continuing run finishes them.
    for (const auto& [tag, product] : active_) {
      decide(product, RowOutcome::not_sent, std::nullopt,
             product.step == Step::create || (product.step == Step::kiv && !product.updating)
                 ? "in flight when the run was interrupted; the resume log keeps it unfinished"
                 : "in flight when the run was interrupted");
    }
    active_.clear();
    // These tags belong to products just decided above, so their requests must not go out.
    // to_record_ is left alone: its products are already created, and flush() still records them.
    unsent_.clear();
    for (const Product& product : held_back_) {
      decide(product, RowOutcome::not_sent, std::nullopt, "not sent: the run was interrupted");
    }
    held_back_.clear();
  }
}

void UploadLoop::fail_later(const Product& product, std::optional<long> status,
                            std::string message) {
  decide(product, RowOutcome::failed, status, server_.shown_body(message));
  // Only the first failure is kept as the run's reason. Products still in flight may fail after
  // it; they are counted and reported, but do not replace it. The message is moved here, so
  // decide() has to use it first.
  if (!failure_) {
    failure_ = std::move(message);
    failed_row_ = FailedRow{product.row_number, product.sku, status.value_or(0)};
  }
  stopping_ = true;
}

}  // namespace morv::upload
