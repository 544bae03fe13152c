#include "undo/undo_run.h"

#include <fmt/format.h>

#include <memory>
#include <set>

#include "base/run_aborted.h"
#include "base/text.h"
#include "csv_input/column_plan.h"
#include "csv_input/header.h"
#include "records/journal.h"
#include "records/log_forget.h"
#include "records/log_lock.h"
#include "upload/log_in.h"
#include "upload/report.h"
#include "upload/undo_plan.h"
#include "upload/upload_loop.h"

namespace morv::undo {

using base::RunAborted;
using records::JournalContents;
using records::JournalHeader;
using records::LogLock;
using upload::JournaledProduct;
using upload::log_in;
using upload::merge_journal;
using upload::Report;
using upload::UndoAction;
using upload::UploadCounts;
using upload::UploadLoop;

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

[[noreturn]] void report_stop(const UndoJob& job, const UploadLoop& loop) {
  const bool interrupted = !loop.failure();
  if (loop.failure()) {
    const auto& row = loop.failed_row();
    job.console.print_error(fmt::format("SKU {}: {}", base::printable(row->sku), *loop.failure()));
  }
  job.console.print_error(fmt::format(
      "{}: {}. Run the same undo again to finish it: what is undone already is left as it is.",
      interrupted ? "Interrupted" : "Stopped", undo_counts(loop.counts())));
  throw RunAborted(interrupted ? job.interrupts.exit_status() : 1);
}

}  // namespace

UploadCounts undo(const UndoJob& job) {
  base::Console& console = job.console;
  const JournalContents journal = records::read_journal(job.journal);
  if (journal.headers.empty()) {
    console.print_error(fmt::format("Journal {} records no run: there is nothing to undo.",
                                    base::printable(job.journal)));
    throw RunAborted(1);
  }
  // Its ids belong to the service the runs changed.
  for (const JournalHeader& header : journal.headers) {
    if (header.server == job.server.server_url()) continue;
    console.print_error(fmt::format(
        "Journal {} records changes on {}, but this run uses {}; nothing was sent. Undo it with "
        "--server {}.",
        base::printable(job.journal), base::printable(header.server), job.server.server_url(),
        base::printable(header.server)));
    throw RunAborted(1);
  }
  // The logs the runs kept: one run at a time on each, and undo forgets deleted products there.
  std::set<std::string> log_paths;
  for (const JournalHeader& header : journal.headers) log_paths.insert(header.log);
  std::vector<std::unique_ptr<LogLock>> logs;
  for (const std::string& path : log_paths) logs.push_back(std::make_unique<LogLock>(path));
  log_in(job.server, job.credentials, job.console);

  std::unique_ptr<Report> report;
  if (job.settings.report) report = std::make_unique<Report>(*job.settings.report);
  // Undo maps no rows: an empty header and plan stand in for a file's.
  const csv_input::Header header;
  const csv_input::ColumnPlan plan(header);
  const std::string no_input;
  UploadLoop loop(job.server, nullptr, console, job.interrupts, header, plan, no_input,
                  report.get(), job.settings);
  const std::vector<JournaledProduct> products = merge_journal(journal.entries);
  loop.plan_undo(products);
  if (loop.failure() || loop.interrupted()) report_stop(job, loop);

  const std::size_t to_restore = loop.undo_planned(UndoAction::restore);
  const std::size_t to_delete = loop.undo_planned(UndoAction::remove);
  console.line(fmt::format(
      "Undo: {} products to restore, {} to delete, {} already undone, {} changed since by "
      "somebody else (left alone).",
      to_restore, to_delete, loop.undo_planned(UndoAction::already_undone),
      loop.undo_planned(UndoAction::conflict)));
  if (job.settings.plan) {
    console.line("Nothing was sent.");
    return loop.counts();
  }
  if (to_restore + to_delete > 0 && !job.yes) {
    const std::string answer = base::ascii_lower(console.prompt("Undo these changes? (y/N)"));
    if (answer != "y" && answer != "yes") {
      console.line("Nothing was changed.");
      throw RunAborted(0);
    }
  }
  loop.undo();
  // Products deleted (or gone already) leave the log, so a later run creates them again.
  for (auto& log : logs) records::forget_in_log(*log, loop.forgotten());
  if (loop.failure() || loop.interrupted()) report_stop(job, loop);

  const UploadCounts& counts = loop.counts();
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
