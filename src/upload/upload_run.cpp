#include "upload/upload_run.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "base/pipe_ends.h"
#include "base/progress.h"
#include "base/run_aborted.h"
#include "base/text.h"
#include "csv_input/row.h"
#include "records/log_decision.h"
#include "records/resume_log.h"
#include "records/saved_plan.h"
#include "upload/absent_products.h"
#include "upload/confirm.h"
#include "upload/console_screen.h"
#include "upload/create_steps.h"
#include "upload/decimal_comma_hint.h"
#include "upload/delete_steps.h"
#include "upload/failed_rows.h"
#include "upload/listed_rows.h"
#include "upload/log_in.h"
#include "upload/log_service_check.h"
#include "upload/progress_words.h"
#include "upload/row_feed.h"
#include "upload/update_steps.h"

namespace morv::upload {

using base::Console;
using base::RunAborted;

namespace {

// Copies the keys, so the set stays valid after the log's contents have been moved elsewhere.
std::unordered_set<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::unordered_set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

// A row without a SKU gives an empty string. The result is a copy, so it can outlive the next
// assignment to the row.
std::string sku_of(const csv_input::Row& row, const csv_input::ColumnPlan& plan) {
  return std::string(plan.sku_of(row).value_or(std::string_view()));
}

// What the rows of the file came to, every outcome once, for the closing lines.
std::string outcome_counts(const UploadCounts& counts) {
  std::string text = fmt::format("{} products created", counts.created);
  if (counts.recovered > 0) {
    text += fmt::format(", {} finished from an earlier run", counts.recovered);
  }
  text += fmt::format(", {} skipped, {} failed, {} not sent", counts.skipped, counts.failed,
                      counts.not_sent);
  if (counts.unknown > 0) text += fmt::format(", {} unknown", counts.unknown);
  if (counts.updated + counts.unchanged + counts.not_found > 0) {
    text += fmt::format(", {} updated, {} unchanged, {} not found", counts.updated,
                        counts.unchanged, counts.not_found);
  }
  if (counts.logged > 0) text += fmt::format(", {} left out by the resume log", counts.logged);
  return text;
}

// A failed or interrupted upload ends with what it did, how long it took and how to go on
// (never the command itself: it may hold a secret): the failure's row first when one ended it.
[[noreturn]] void report_stop(const UploadJob& job, const ProductDriver& driver,
                              const UploadCounts& counts,
                              std::chrono::steady_clock::time_point started) {
  const bool interrupted = !driver.failure();
  const auto& row = driver.failed_row();
  std::string message;
  if (driver.failure()) {
    // A failure of no row (the listing's) is told as it is.
    message = row->row_number == 0 && row->sku.empty()
                  ? *driver.failure() + "\n"
                  : fmt::format("Row {}, SKU {}: {}\n", row->row_number, base::printable(row->sku),
                                *driver.failure());
    if (driver.refusal_hint()) message += *driver.refusal_hint() + "\n";
  }
  const std::string done =
      fmt::format("{}: {} in {}.", interrupted ? "Interrupted" : "Stopped", outcome_counts(counts),
                  base::elapsed_text(job.console.steady_now() - started));
  // A service that kept asking to wait did not judge the row: later, or slower, it may.
  const bool kept_waiting = row && (row->status == 429 || row->status == 503);
  // Run again as it is, a refused row would be refused again.
  const bool row_refused =
      row && row->status >= 400 && row->status < 500 && row->status != 405 && !kept_waiting;
  // What the log keeps for the next run to finish.
  const std::string kept =
      counts.unknown == 0
          ? std::string("every product created")
          : fmt::format("every product created ({} left unfinished; the next run settles them)",
                        counts.unknown);
  if (row && row->status == 405) {
    message += done +
               " The service does not allow updates, and nothing was written after it said so; "
               "without --existing update a run only creates the products it lacks.";
  } else if (kept_waiting) {
    message += fmt::format(
        "{} The service asked again and again to wait at row {} (HTTP {}): try again later, or "
        "with a lower --jobs; the resume log holds {}, so the next run continues after them.",
        done, row->row_number, row->status, kept);
  } else if (row_refused) {
    message += fmt::format(
        "{} The service refused row {}: correct it in {} (or add --keep-going to count such rows "
        "as failed and go on); the resume log holds {}, so the next run continues after them.",
        done, row->row_number, job.file.path(), kept);
  } else {
    message += fmt::format(
        "{} The resume log holds {}; to continue, run the same command again and answer r (or "
        "add --if-log-exists continue).",
        done, kept);
  }
  throw RunAborted(interrupted ? job.interrupts.exit_status() : 1, std::move(message));
}

// Deletions are made only from a whole listing, for a file that has rows, no more than the run
// allows, and after the user agreed (--yes agrees in advance; a plan only shows them).
void refuse_or_confirm_deletions(const UploadJob& job, const AbsentProducts& absent,
                                 std::size_t rows) {
  const std::size_t count = absent.skus().size();
  if (count == 0) return;
  if (!absent.complete()) {
    throw RunAborted(1,
                     "The catalogue's listing was not complete, so it cannot tell which "
                     "products the file does not hold: nothing is deleted, and nothing was "
                     "sent.");
  }
  if (rows == 0) {
    throw RunAborted(1, fmt::format("{} holds no rows: deleting every product of the service is "
                                    "not what --absent delete is for; nothing was sent.",
                                    job.file.path()));
  }
  if (count > job.settings.max_absent) {
    throw RunAborted(1, fmt::format("{} products on the service are not in {}, more than "
                                    "--max-absent {}: nothing was sent. Check the file (is it "
                                    "whole?), or raise --max-absent.",
                                    count, job.file.path(), job.settings.max_absent));
  }
  if (job.settings.plan || job.yes) return;
  job.console.line(absent_line(absent.skus()));
  if (!confirmed(job.console, fmt::format("Delete {} product{} the file does not hold? (y/N)",
                                          count, count == 1 ? "" : "s"))) {
    throw RunAborted(0, "Nothing was changed.", RunAborted::Channel::plain);
  }
}

}  // namespace

Gathered gather(csv_input::CsvReader& reader, const csv_input::ColumnPlan& plan,
                const LogMembership& logged, const std::unordered_set<std::string>& unfinished,
                const base::Interrupts& interrupts, Report* report) {
  Gathered gathered;
  gathered.rows = RowStore(plan.sku_field(), reader.dialect());
  reader.restart();
  csv_input::Record record;
  csv_input::Row row;
  const bool filter = !logged.empty() || !unfinished.empty();
  for (std::size_t index = 0; reader.next(record); ++index) {
    if (index % 1024 == 0 && interrupts.requested()) {
      throw RunAborted::interrupted(interrupts.exit_status());
    }
    bool post = true;
    if (filter) {
      row.assign(reader, record);
      const std::string sku = sku_of(row, plan);
      post = !logged.holds(sku);
      const bool wanted = unfinished.count(sku) != 0;
      if (!post && !wanted) {
        // Looked up on the service as the log holds them.
        if (gathered.logged++ == 0) gathered.first_logged = logged.as_logged(sku);
        gathered.last_logged = logged.as_logged(sku);
        if (report != nullptr) {
          RowResult result;
          result.row = record.row_number;
          result.sku = sku;
          result.outcome = RowOutcome::logged;
          report->write(result);
        }
        continue;
      }
      if (wanted) gathered.unfinished_of.emplace(sku, gathered.rows.size());
    }
    if (post) gathered.to_post.push_back(gathered.rows.size());
    gathered.rows.add(record);
  }
  return gathered;
}

namespace {

// The SKUs an update run did not find, as far as a line names them.
std::string not_found_line(const ProductDriver& driver, std::size_t not_found) {
  const std::vector<std::string> named = driver.first_not_found();
  std::string line = "Not found on the system: ";
  for (std::size_t i = 0; i < named.size(); ++i) {
    line += (i == 0 ? "" : ", ") + base::printable(named[i]);
  }
  if (not_found > named.size()) {
    return line + fmt::format(" and {} more; see --report.", not_found - named.size());
  }
  return line + ".";
}

// The plan's closing lines: what a run would do, every row once.
UploadCounts report_plan(const UploadJob& job, const ProductDriver& driver, std::size_t logged) {
  UploadCounts counts = driver.counts();
  counts.logged += logged;
  std::string line = fmt::format("Plan: {} to create", counts.would_create);
  if (job.settings.existing == ExistingRows::update) {
    line += fmt::format(", {} to update, {} unchanged", counts.would_update, counts.unchanged);
    if (job.settings.missing == MissingRows::skip) {
      line += fmt::format(", {} not found", counts.not_found);
    }
  } else {
    line += fmt::format(", {} skipped because the SKU already exists", counts.skipped);
  }
  if (counts.logged > 0) line += fmt::format(", {} left out by the resume log", counts.logged);
  if (counts.failed > 0) line += fmt::format(", {} could not be looked up", counts.failed);
  job.console.line(line + ". Nothing was sent.");
  return counts;
}

}  // namespace

UploadCounts process(const UploadJob& job) {
  Console& console = job.console;
  ConsoleScreen screen(console);
  const UploadSettings& settings = job.settings;
  const bool update = settings.existing == ExistingRows::update;
  console.vlog("Starting to process CSV for uploading");
  // A folder or a device at the log's path is refused before anything is sent.
  records::check_log_path(job.logfile);

  log_in(job.server, job.credentials, job.console);

  // A plan reads the log as --check does: nothing is asked, and nothing written.
  std::optional<records::ResumeLog> log;
  records::LogContents log_data;
  if (settings.plan) {
    records::LogInspection found = records::inspect_log(job.logfile);
    if (!records::log_passes_check(found, job.logfile, screen)) throw RunAborted(1);
    if (found.state == records::LogInspection::State::log) log_data = std::move(found.contents);
  } else {
    log_data = records::load_and_decide(job.logfile, screen, settings.if_log_exists,
                                        job.server.server_url(), job.lock, update);
  }
  const csv_input::Encoding encoding = job.file.encoding();
  const std::unordered_set<std::string> unfinished =
      settings.plan ? std::unordered_set<std::string>() : keys_of(log_data.unfinished());
  // The log's first write may take its entries from the set, which the run keeps afterwards.
  if (!settings.plan) {
    log.emplace(job.logfile, log_data, job.server.server_url(), screen, job.lock);
  }
  const records::LoggedSkus posted = std::move(log_data.posted);
  std::unique_ptr<Report> report;
  // An update run and a plan report what they change.
  if (settings.report) {
    report = std::make_unique<Report>(
        *settings.report, update || settings.plan,
        base::reader_wait(console, job.interrupts, "--report " + *settings.report));
  }
  const auto started = console.steady_now();

  // The login and the question may have taken long: the second pass must read exactly the
  // bytes the first one checked, or nothing is sent.
  refuse_if_changed(job.file, job.checked, false);
  Gathered gathered;
  try {
    // An update run compares every row: nothing is left out because the log holds it.
    const records::LoggedSkus none;
    gathered = gather(job.reader, job.plan, LogMembership(update ? none : posted, encoding),
                      unfinished, job.interrupts, report.get());
  } catch (const csv_input::ReadFault& fault) {
    refuse_if_changed(job.file, job.checked, false);
    throw RunAborted(1, fault.what());
  }
  refuse_if_changed(job.file, job.checked, true);
  // A settled log names no service: it must be this one's before it leaves rows out.
  if (gathered.logged > 0) {
    refuse_log_of_another_service(job.server, job.interrupts, job.logfile, gathered.first_logged,
                                  gathered.last_logged);
  }

  std::optional<JournalTarget> journal;
  if (update && !settings.plan) {
    // Named absolute in the journal, so undo finds the log from any folder.
    const std::string log_path = std::filesystem::absolute(job.logfile).string();
    journal = JournalTarget{
        settings.journal ? *settings.journal : records::default_journal_path(log_path), log_path};
  }
  ProductDriver driver(job.server, console, job.interrupts, report.get(), settings, journal);
  driver.set_refusal_hint(
      [&](const Product& product, const service::Answer& answered) -> std::optional<std::string> {
        // Every product of this run is a row of the file.
        if (!product.data) return std::nullopt;
        return decimal_comma_hint(answered, row_work(product).mapped.post_data, job.reader.header(),
                                  job.plan);
      });
  RowFeed feed(gathered.rows, job.reader.header(), job.plan);
  std::optional<CreateSteps> create;
  if (log) create.emplace(driver, *log, job.file.path(), update);
  std::optional<UpdateSteps> look_up;
  // An update run and a plan look every product up first.
  if (update || settings.plan) look_up.emplace(driver, create ? &*create : nullptr, job.plan);
  // A plan saved for review holds every write it would make.
  records::SavedPlan saved;
  if (settings.plan && settings.save_plan) {
    look_up->planned = [&saved](records::JournalEntry write) {
      saved.writes.push_back(std::move(write));
    };
  }
  std::unordered_set<std::string> claimed;
  if (create) {
    claimed = create->recover(feed, gathered.unfinished_of,
                              [logged = LogMembership(posted, encoding)](std::string_view sku) {
                                return logged.holds(sku);
                              });
  }
  RowOrder order;
  if (claimed.empty()) {
    order = std::move(gathered.to_post);
  } else {
    for (std::size_t index : gathered.to_post) {
      if (claimed.count(std::string(gathered.rows.ref(index).sku)) == 0) order.push_back(index);
    }
  }
  // Rows the failed-rows file must hold, written however the upload ends.
  auto write_failed = [&] {
    if (settings.failed_rows && !settings.plan) {
      if (auto failure = write_failed_rows(
              *settings.failed_rows, driver.not_created(), job.reader, job.file, job.checked,
              base::reader_wait(console, job.interrupts,
                                "--failed-rows " + *settings.failed_rows))) {
        console.print_error(*failure);
      }
    }
  };
  // Every row once: what the log left out, and what the driver decided.
  auto counts = [&] {
    UploadCounts all = driver.counts();
    all.logged += gathered.logged;
    return all;
  };
  if (driver.failure() || driver.interrupted()) {
    feed.not_sent(driver, order);
    write_failed();
    report_stop(job, driver, counts(), started);
  }

  if (gathered.logged > 0) {
    console.line(gathered.logged == 1
                     ? std::string("1 row is left out because the resume log holds its SKU.")
                     : fmt::format("{} rows are left out because the resume log holds their SKUs.",
                                   gathered.logged));
  }
  // The products the file does not hold: the whole listing is read before the first write, and
  // what it shows of the file's products serves as their lookups.
  std::optional<AbsentProducts> absent;
  if (settings.absent != Absent::keep) {
    absent.emplace();
    const bool deleting = settings.absent == Absent::remove;
    absent->read(driver, feed, order, look_up ? &*look_up : nullptr,
                 deleting ? settings.max_absent + 1 : 0);
    if (driver.failure() || driver.interrupted()) {
      feed.not_sent(driver, order);
      write_failed();
      report_stop(job, driver, counts(), started);
    }
    if (deleting) refuse_or_confirm_deletions(job, *absent, order.size());
  }
  // What the service holds: one lookup a row, or the catalogue's listing when it is quicker.
  const bool by_listing =
      look_up && !absent &&
      use_listing(job.server, job.interrupts, settings.lookup, order.size(), settings.jobs);
  if (by_listing) console.vlog("Reading what the service holds from the catalogue's listing");
  {
    const char* label = settings.plan ? "Looking up {} products"
                        : update      ? "Updating {} products"
                                      : "Posting {} products";
    base::Progress progress(console, fmt::format(label, order.size()), order.size(),
                            progress_words(settings));
    if (by_listing) {
      post_by_listing(driver, feed, order, *look_up, progress);
    } else {
      feed.post(
          driver, order,
          [&](Product& product) {
            if (look_up && absent) {
              look_up->start_known(product);
            } else if (look_up) {
              look_up->start(product);
            } else {
              create->start(product);
            }
          },
          progress);
    }
  }
  // After the file's rows, what it does not hold: named, or deleted.
  if (absent && !driver.failure() && !driver.interrupted()) {
    if (settings.absent == Absent::remove) {
      DeleteSteps deletions(driver);
      if (settings.plan && settings.save_plan) {
        deletions.planned = [&saved](records::JournalEntry write) {
          saved.writes.push_back(std::move(write));
        };
      }
      deletions.run(absent->states());
    } else {
      absent->report(driver);
    }
  }
  write_failed();
  if (driver.failure() || driver.interrupted()) report_stop(job, driver, counts(), started);
  if (absent && settings.absent == Absent::report && !absent->skus().empty()) {
    console.line(absent_line(absent->skus()));
  }
  // Before the summary: what --keep-going went on past, one line per reason, and what helps.
  for (const std::string& line : driver.refusals().lines()) console.print_error(line);
  if (driver.refusal_hint()) console.print_error(*driver.refusal_hint());
  if (settings.plan) {
    UploadCounts planned = report_plan(job, driver, gathered.logged);
    if (settings.save_plan) {
      saved.id = records::new_run_id();
      saved.server = job.server.server_url();
      saved.input = job.file.path();
      saved.digest = job.checked.digest ? fmt::format("{:016x}{:016x}", job.checked.digest->high,
                                                      job.checked.digest->low)
                                        : std::string();
      saved.log = std::filesystem::absolute(job.logfile).string();
      saved.options = {{"existing", update ? "update" : "skip"},
                       {"missing", settings.missing == MissingRows::skip ? "skip" : "create"},
                       {"blank", settings.blank == BlankCells::clear ? "clear" : "keep"}};
      saved.time = records::utc_time(console.wall_now());
      records::write_saved_plan(*settings.save_plan, saved);
      console.line(
          fmt::format("The plan's {} writes are saved in {} (plan {}); to make them, "
                      "run morv-upload --apply {}",
                      saved.writes.size(), *settings.save_plan, saved.id, *settings.save_plan));
    }
    return planned;
  }

  const UploadCounts done = counts();
  if (done.recovered > 0) {
    console.print_success(fmt::format(
        "{} products left unfinished by an earlier run were finished.", done.recovered));
  }
  const std::string rule(71, '~');
  console.line(rule);
  console.print_success(fmt::format("{} Products where created on the system.", done.created));
  if (done.skipped > 0) {
    console.print_error(
        fmt::format("{} Products where skipped because the SKU already exists.", done.skipped));
  }
  if (update) {
    std::string line =
        fmt::format("{} Products were updated, {} were unchanged", done.updated, done.unchanged);
    if (settings.missing == MissingRows::skip) {
      line += fmt::format(", {} were not found on the system", done.not_found);
    }
    console.print_success(line + ".");
    if (done.not_found > 0) console.line(not_found_line(driver, done.not_found));
  }
  if (done.failed > 0) {
    console.print_error(
        fmt::format("{} Products failed: the service refused them (see above).", done.failed));
  }
  if (done.not_sent > 0) {
    console.print_error(fmt::format(
        "{} Products were not finished: the resume log keeps them for the next run (see above).",
        done.not_sent));
  }
  console.line(rule);
  if (const records::JournalWriter* written = driver.journal_written()) {
    console.line(
        fmt::format("Every change is recorded in {}; to put it back, run morv-upload "
                    "--undo {}",
                    written->path(), written->path()));
  }
  log->close();
  return done;
}

}  // namespace morv::upload
