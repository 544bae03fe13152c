/*
 * Carries out the undo of journaled runs against the service they changed, and answers questions
 * about those runs. The journal is read, the runs chosen, their server checked, their logs locked
 * and the login made before the first product is looked up. Runs are then taken one by one, latest
 * first: planned, confirmed, sent and recorded. A later run must be wholly back before an earlier
 * one is touched. What was sent is recorded before a stop is reported, so the same undo can be
 * repeated to finish the work.
 */
#include "undo/undo_run.h"

#include <fmt/format.h>

#include <memory>
#include <set>

#include "base/pipe_ends.h"
#include "base/run_aborted.h"
#include "base/text.h"
#include "records/journal.h"
#include "records/log_forget.h"
#include "records/log_lock.h"
#include "undo/undo_steps.h"
#include "upload/listed_rows.h"
#include "upload/log_in.h"
#include "upload/product_driver.h"
#include "upload/report.h"

namespace morv::undo {

using base::RunAborted;
using records::JournalContents;
using records::JournalHeader;
using records::JournalRun;
using records::LogLock;
using upload::log_in;
using upload::ProductDriver;
using upload::Report;
using upload::UploadCounts;

namespace {

// The undo's counts on one line.
std::string undo_counts(const UploadCounts& counts) {
  // The last two parts appear only when above zero, for example: 3 restored, 0 deleted, 1 already
  // undone, 0 conflicts, 2 not done.
  std::string text =
      fmt::format("{} restored, {} deleted, {} already undone, {} conflicts", counts.restored,
                  counts.deleted, counts.already_undone, counts.conflicts);
  if (counts.failed > 0) text += fmt::format(", {} failed", counts.failed);
  if (counts.not_sent > 0) text += fmt::format(", {} not done", counts.not_sent);
  return text;
}

// Call it only once the driver has failed or was interrupted, because the lack of a failure is
// read as an interrupt. When both happened the failure wins and the status is 1.
[[noreturn]] void report_stop(const UndoJob& job, const ProductDriver& driver) {
  const bool interrupted = !driver.failure();
  std::string message;
  if (driver.failure()) {
    message =
        fmt::format("SKU {}: {}\n", base::printable(driver.failed_row()->sku), *driver.failure());
  }
  message += fmt::format(
      "{}: {}. Run the same undo again to finish it: what is undone already is left as it is.",
      interrupted ? "Interrupted" : "Stopped", undo_counts(driver.counts()));
  throw RunAborted(interrupted ? job.interrupts.exit_status() : 1, std::move(message));
}

// The runs `job` asks for, latest first; empty when every run is undone already.
std::vector<const JournalRun*> chosen_runs(const JournalContents& journal, const UndoJob& job) {
  std::vector<const JournalRun*> runs;
  if (job.run) {
    for (const JournalRun& run : journal.runs) {
      // A run named by its id is taken even when it is undone already, and `all` has no effect
      // then. The pointer leads into `journal`, which must outlive the result.
      if (run.id == *job.run) return {&run};
    }
    std::string ids;
    for (const JournalRun& run : journal.runs) ids += (ids.empty() ? "" : ", ") + run.id;
    throw RunAborted(1, fmt::format("Journal {} has no run {}; its runs are {} (see --list).",
                                    base::printable(job.journal), base::printable(*job.run),
                                    base::printable(ids)));
  }
  // The runs are stored oldest first, so walking backwards gives the latest first. Without `all`,
  // the first one not yet undone ends the search.
  for (auto it = journal.runs.rbegin(); it != journal.runs.rend(); ++it) {
    if (it->undone) continue;
    runs.push_back(&*it);
    if (!job.all) break;
  }
  return runs;
}

// Sums what the runs' undos did.
void add_counts(UploadCounts& total, const UploadCounts& run) {
  total.restored += run.restored;
  total.deleted += run.deleted;
  total.already_undone += run.already_undone;
  total.recreated += run.recreated;
  total.conflicts += run.conflicts;
  total.failed += run.failed;
  total.not_sent += run.not_sent;
}

// The undo of one run; true when every product of it is back.
bool undo_run(const UndoJob& job, const JournalRun& run, Report* report,
              std::vector<std::unique_ptr<LogLock>>& logs, UploadCounts& total) {
  base::Console& console = job.console;
  console.line(fmt::format("Undoing run {} of {}:", base::printable(run.id),
                           base::printable(run.header.time)));
  // Made anew for each run, so the counts and any failure read below belong to this run alone.
  // `report` is null when none was asked for.
  ProductDriver driver(job.server, console, job.interrupts, report, job.settings);
  UndoSteps steps(driver);
  // Merging first means a SKU is planned once, however many lines the run wrote for it.
  const std::vector<JournaledProduct> products = merge_journal(run.entries);
  // What the service holds: one lookup a product, or the catalogue's listing when quicker.
  steps.plan(products, upload::use_listing(job.server, job.interrupts, job.settings.lookup,
                                           products.size(), job.settings.jobs));
  // A lookup phase that was cut short leaves an incomplete plan, so nothing is sent on the
  // strength of it.
  if (driver.failure() || driver.interrupted()) report_stop(job, driver);

  const std::size_t to_restore = steps.planned(UndoAction::restore);
  const std::size_t to_delete = steps.planned(UndoAction::remove);
  const std::size_t to_recreate = steps.planned(UndoAction::recreate);
  console.line(fmt::format(
      "Undo: {} products to restore, {} to delete, {}{} already undone, {} changed since by "
      "somebody else (left alone).",
      to_restore, to_delete,
      to_recreate > 0 ? fmt::format("{} to make again, ", to_recreate) : std::string(),
      steps.planned(UndoAction::already_undone), steps.planned(UndoAction::conflict)));
  // Returning false also ends the loop in undo, so a plan with `all` covers the latest run only.
  // An earlier run cannot be judged while the products still hold what this one wrote.
  if (job.settings.plan) {
    console.line("Nothing was sent.");
    add_counts(total, driver.counts());
    return false;
  }
  // There is no question when nothing would be sent. The code below still runs then, so a run
  // whose products are all back already can be marked undone.
  if (to_restore + to_delete + to_recreate > 0 && !job.yes) {
    const std::string answer = base::ascii_lower(console.prompt("Undo these changes? (y/N)"));
    // An empty answer counts as no. Declining throws with status 0, so with `all` the remaining
    // runs are not reached either.
    if (answer != "y" && answer != "yes") {
      throw RunAborted(0, "Nothing was changed.", RunAborted::Channel::plain);
    }
  }
  steps.carry_out();
  // This and the forgetting below come before the stop check. If a failure cuts the sending short,
  // products already made again or deleted are still recorded, and a repeated undo starts from
  // what was really done.
  for (const auto& [sku, id] : steps.recreated()) {
    records::mark_recreated(job.journal, run.id, sku, id);
  }
  // Products deleted (or gone already) leave the log, so a later run creates them again.
  for (auto& log : logs) records::forget_in_log(*log, steps.forgotten());
  if (driver.failure() || driver.interrupted()) report_stop(job, driver);

  const UploadCounts& counts = driver.counts();
  add_counts(total, counts);
  const std::string rule(71, '~');
  console.line(rule);
  console.print_success(fmt::format(
      "{} Products were restored, {} were deleted, {}{} were undone "
      "already.",
      counts.restored, counts.deleted,
      counts.recreated > 0 ? fmt::format("{} were made again, ", counts.recreated) : std::string(),
      counts.already_undone));
  if (counts.conflicts > 0) {
    console.print_error(fmt::format(
        "{} Products were changed since by somebody else and were left alone (see above).",
        counts.conflicts));
  }
  if (counts.failed > 0) {
    console.print_error(
        fmt::format("{} Products failed: the service refused them (see above).", counts.failed));
  }
  console.line(rule);
  // A refused or unsent product counts as much as a conflict: 5 restored and 1 conflict sum to 1,
  // so the run is not marked and undo goes no further back.
  const bool back = counts.conflicts + counts.failed + counts.not_sent == 0;
  // A run named by its id may be undone already; it is not marked a second time.
  if (back && !run.undone) records::mark_undone(job.journal, run.id);
  if (!back) {
    console.print_error(fmt::format(
        "Run {} is not wholly undone: settle the products left alone by hand, then run the "
        "same undo again; until then it stays the latest run to undo.",
        base::printable(run.id)));
  }
  return back;
}

}  // namespace

std::optional<std::string> journal_server(const std::string& path,
                                          const std::optional<std::string>& run) {
  const JournalContents journal = records::read_journal(path);
  for (auto it = journal.runs.rbegin(); it != journal.runs.rend(); ++it) {
    // Chooses as chosen_runs does: by id whether undone or not, otherwise the latest not yet
    // undone. The server is copied into the result, since the journal is destroyed on return.
    if (run ? it->id == *run : !it->undone) return it->header.server;
  }
  return std::nullopt;
}

void list_runs(const std::string& path, base::Console& console) {
  const JournalContents journal = records::read_journal(path);
  if (journal.runs.empty()) {
    console.line(fmt::format("Journal {} records no run.", base::printable(path)));
    return;
  }
  console.line(fmt::format("Runs of {}, latest last:", base::printable(path)));
  for (const JournalRun& run : journal.runs) {
    std::size_t created = 0;
    // Counted after merging, so three lines for one SKU make one product and a refused create is
    // left out. Adding the `created` flag adds 1 when it is true.
    const std::vector<JournaledProduct> products = merge_journal(run.entries);
    for (const JournaledProduct& product : products) created += product.created;
    console.line(fmt::format("{}  {}  {}  {} updated, {} created  {}", base::printable(run.id),
                             base::printable(run.header.time), base::printable(run.header.server),
                             products.size() - created, created,
                             run.undone ? "undone" : "not undone"));
  }
}

UploadCounts undo(const UndoJob& job) {
  // Must stay alive for the whole call, as `runs` holds pointers into it.
  const JournalContents journal = records::read_journal(job.journal);
  if (journal.runs.empty()) {
    throw RunAborted(1, fmt::format("Journal {} records no run: there is nothing to undo.",
                                    base::printable(job.journal)));
  }
  const std::vector<const JournalRun*> runs = chosen_runs(journal, job);
  if (runs.empty()) {
    job.console.line(
        fmt::format("Every run of journal {} is undone already: there is nothing "
                    "to undo.",
                    base::printable(job.journal)));
    // Having nothing left to undo is not an error: the caller gets empty counts and no login takes
    // place.
    return {};
  }
  // Its ids belong to the service the runs changed.
  for (const JournalRun* run : runs) {
    const JournalHeader& header = run->header;
    // A plain text comparison, made for all chosen runs before the first is touched. With `all`,
    // one run recorded on another service refuses the whole undo.
    if (header.server == job.server.server_url()) continue;
    throw RunAborted(
        1, fmt::format("Journal {} records changes on {}, but this run uses {}; nothing was sent. "
                       "Undo it with --server {}.",
                       base::printable(job.journal), base::printable(header.server),
                       job.server.server_url(), base::printable(header.server)));
  }
  // The logs the runs kept: one run at a time on each, and undo forgets deleted products there.
  std::set<std::string> log_paths;
  // A set, so runs that share a log lock it once, and the paths are locked in sorted order.
  for (const JournalRun* run : runs) log_paths.insert(run->header.log);
  std::vector<std::unique_ptr<LogLock>> logs;
  logs.reserve(log_paths.size());
  // Taken before the login and held until undo returns or throws; undo_run edits the logs through
  // these same locks.
  for (const std::string& path : log_paths) logs.push_back(std::make_unique<LogLock>(path));
  log_in(job.server, job.credentials, job.console);

  std::unique_ptr<Report> report;
  // One report serves all the runs of this undo, so it is made outside the loop.
  if (job.settings.report) {
    report = std::make_unique<Report>(
        *job.settings.report, false,
        base::reader_wait(job.console, job.interrupts, "--report " + *job.settings.report));
  }
  UploadCounts total;
  for (const JournalRun* run : runs) {
    // An earlier run's undo stands on what this one's leaves: it waits until this one is back.
    if (!undo_run(job, *run, report.get(), logs, total)) break;
  }
  // Includes what was done for a run that ended the loop, since undo_run adds its counts before it
  // returns false.
  return total;
}

}  // namespace morv::undo
