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
#include "upload/log_in.h"
#include "upload/product_driver.h"
#include "upload/report.h"

namespace morv::undo {

using base::RunAborted;
using records::JournalContents;
using records::JournalHeader;
using records::LogLock;
using upload::log_in;
using upload::ProductDriver;
using upload::Report;
using upload::UploadCounts;

namespace {

// The undo's counts on one line.
std::string undo_counts(const UploadCounts& counts) {
  std::string text =
      fmt::format("{} restored, {} deleted, {} already undone, {} conflicts", counts.restored,
                  counts.deleted, counts.already_undone, counts.conflicts);
  if (counts.failed > 0) text += fmt::format(", {} failed", counts.failed);
  if (counts.not_sent > 0) text += fmt::format(", {} not done", counts.not_sent);
  return text;
}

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

}  // namespace

UploadCounts undo(const UndoJob& job) {
  base::Console& console = job.console;
  const JournalContents journal = records::read_journal(job.journal);
  if (journal.headers.empty()) {
    throw RunAborted(1, fmt::format("Journal {} records no run: there is nothing to undo.",
                                    base::printable(job.journal)));
  }
  // Its ids belong to the service the runs changed.
  for (const JournalHeader& header : journal.headers) {
    if (header.server == job.server.server_url()) continue;
    throw RunAborted(
        1, fmt::format("Journal {} records changes on {}, but this run uses {}; nothing was sent. "
                       "Undo it with --server {}.",
                       base::printable(job.journal), base::printable(header.server),
                       job.server.server_url(), base::printable(header.server)));
  }
  // The logs the runs kept: one run at a time on each, and undo forgets deleted products there.
  std::set<std::string> log_paths;
  for (const JournalHeader& header : journal.headers) log_paths.insert(header.log);
  std::vector<std::unique_ptr<LogLock>> logs;
  logs.reserve(log_paths.size());
  for (const std::string& path : log_paths) logs.push_back(std::make_unique<LogLock>(path));
  log_in(job.server, job.credentials, job.console);

  std::unique_ptr<Report> report;
  if (job.settings.report) {
    report = std::make_unique<Report>(
        *job.settings.report,
        base::reader_wait(console, job.interrupts, "--report " + *job.settings.report));
  }
  ProductDriver driver(job.server, console, job.interrupts, report.get(), job.settings);
  UndoSteps steps(driver);
  const std::vector<JournaledProduct> products = merge_journal(journal.entries);
  steps.plan(products);
  if (driver.failure() || driver.interrupted()) report_stop(job, driver);

  const std::size_t to_restore = steps.planned(UndoAction::restore);
  const std::size_t to_delete = steps.planned(UndoAction::remove);
  console.line(fmt::format(
      "Undo: {} products to restore, {} to delete, {} already undone, {} changed since by "
      "somebody else (left alone).",
      to_restore, to_delete, steps.planned(UndoAction::already_undone),
      steps.planned(UndoAction::conflict)));
  if (job.settings.plan) {
    console.line("Nothing was sent.");
    return driver.counts();
  }
  if (to_restore + to_delete > 0 && !job.yes) {
    const std::string answer = base::ascii_lower(console.prompt("Undo these changes? (y/N)"));
    if (answer != "y" && answer != "yes") {
      throw RunAborted(0, "Nothing was changed.", RunAborted::Channel::plain);
    }
  }
  steps.carry_out();
  // Products deleted (or gone already) leave the log, so a later run creates them again.
  for (auto& log : logs) records::forget_in_log(*log, steps.forgotten());
  if (driver.failure() || driver.interrupted()) report_stop(job, driver);

  const UploadCounts& counts = driver.counts();
  const std::string rule(71, '~');
  console.line(rule);
  console.print_success(
      fmt::format("{} Products were restored, {} were deleted, {} were undone "
                  "already.",
                  counts.restored, counts.deleted, counts.already_undone));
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
  return counts;
}

}  // namespace morv::undo
