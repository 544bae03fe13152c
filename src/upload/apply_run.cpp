/*
 * Runs a saved plan from its first checks to its summary. The order carries the guarantees: the
 * server is compared, the resume log locked and its contents checked before any product is read,
 * and all products are judged before the question is asked and the first write goes out.
 * ApplySteps does the judging and writing on the driver and passes creates to CreateSteps, which
 * shares its resume log. A stop, a failure or a refused question leaves through RunAborted, so the
 * summary is reached only by a run that got through.
 */
#include "upload/apply_run.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "base/pipe_ends.h"
#include "base/run_aborted.h"
#include "base/text.h"
#include "records/log_decision.h"
#include "records/log_lock.h"
#include "records/resume_log.h"
#include "upload/apply_steps.h"
#include "upload/confirm.h"
#include "upload/console_screen.h"
#include "upload/create_steps.h"
#include "upload/listed_rows.h"
#include "upload/log_in.h"
#include "upload/product_driver.h"
#include "upload/report.h"

namespace morv::upload {

using base::RunAborted;

namespace {

std::string apply_counts(const UploadCounts& counts) {
  std::string text = fmt::format("{} applied, {} applied already, {} conflicts", counts.applied,
                                 counts.already_applied, counts.conflicts);
  if (counts.failed > 0) text += fmt::format(", {} failed", counts.failed);
  // Products not sent and those whose result is unknown are added up: 2 and 1 give ", 3 not done".
  // Zero counts of failed and not done are left out.
  if (counts.not_sent + counts.unknown > 0) {
    text += fmt::format(", {} not done", counts.not_sent + counts.unknown);
  }
  return text;
}

[[noreturn]] void report_stop(const ApplyJob& job, const ProductDriver& driver) {
  // Called only after a failure or an interrupt, so no failure means an interrupt. A failure takes
  // precedence when both happened.
  const bool interrupted = !driver.failure();
  std::string message;
  if (driver.failure()) {
    const auto& row = driver.failed_row();
    // An empty SKU marks a failure that belongs to no single product, so the message stands
    // without a name.
    message = row->sku.empty()
                  ? *driver.failure() + "\n"
                  : fmt::format("SKU {}: {}\n", base::printable(row->sku), *driver.failure());
  }
  message += fmt::format(
      "{}: {}. Apply the same plan again to finish it: what is applied already is left as it "
      "is.",
      interrupted ? "Interrupted" : "Stopped", apply_counts(driver.counts()));
  throw RunAborted(interrupted ? job.interrupts.exit_status() : 1, std::move(message));
}

// The plan's resume log as it is now (none yet: a fresh one); one a run could not continue is
// refused before anything is sent.
records::LogContents plan_log(const std::string& path, const records::LogLock& lock) {
  // This run holds the log's lock already, so the lock is passed along with the path.
  records::LogInspection found = records::inspect_log(path, &lock);
  switch (found.state) {
    case records::LogInspection::State::none:
    case records::LogInspection::State::empty:
      return {};
    case records::LogInspection::State::log:
      return std::move(found.contents);
    default:
      throw RunAborted(1, fmt::format("The plan's resume log {} is not a log this tool can "
                                      "continue{}; nothing was sent.",
                                      base::printable(path),
                                      found.reason.empty() ? "" : " (" + found.reason + ")"));
  }
}

}  // namespace

std::string default_apply_journal(const std::string& plan_path) { return plan_path + ".journal"; }

UploadCounts apply(const ApplyJob& job) {
  base::Console& console = job.console;
  const records::SavedPlan& plan = job.plan;
  if (plan.server != job.server.server_url()) {
    throw RunAborted(
        1, fmt::format("Plan {} was made for {}, but this run uses {}; nothing was sent. Apply "
                       "it with --server {}.",
                       base::printable(job.plan_path), base::printable(plan.server),
                       job.server.server_url(), base::printable(plan.server)));
  }
  // The plan's creates are recorded in its resume log: one run at a time on it.
  records::LogLock lock(plan.log);
  log_in(job.server, job.credentials, console);

  ConsoleScreen screen(console);
  records::ResumeLog log(plan.log, plan_log(plan.log, lock), job.server.server_url(), screen,
                         &lock);
  std::unique_ptr<Report> report;
  if (job.settings.report) {
    // Stays null without --report. The driver keeps working with the plain pointer, so the report
    // has to be declared before it.
    report = std::make_unique<Report>(
        *job.settings.report, false,
        base::reader_wait(console, job.interrupts, "--report " + *job.settings.report));
  }
  const JournalTarget journal{
      job.settings.journal ? *job.settings.journal : default_apply_journal(job.plan_path),
      plan.log};
  ProductDriver driver(job.server, console, job.interrupts, report.get(), job.settings, journal);
  CreateSteps create(driver, log, plan.input, true);
  ApplySteps steps(driver, create, log);
  steps.plan(plan.writes, use_listing(job.server, job.interrupts, job.settings.lookup,
                                      plan.writes.size(), job.settings.jobs));
  // Checked before the counts are shown: after a broken first pass they would cover only part of
  // the plan.
  if (driver.failure() || driver.interrupted()) report_stop(job, driver);

  // Products whose lookup was refused have no decision and are not in this sum. When it is 0, as
  // after applying a finished plan again, no question is asked and carry_out() finds nothing to
  // send.
  const std::size_t to_write = steps.planned(ApplyAction::create) +
                               steps.planned(ApplyAction::write) +
                               steps.planned(ApplyAction::remove);
  console.line(fmt::format(
      "Apply: {} products to create, {} to update, {} to delete, {} applied already, {} changed "
      "since the plan (left alone).",
      steps.planned(ApplyAction::create), steps.planned(ApplyAction::write),
      steps.planned(ApplyAction::remove), steps.planned(ApplyAction::applied),
      steps.planned(ApplyAction::conflict)));
  if (to_write > 0 && !job.yes) {
    if (!confirmed(console, "Apply these changes? (y/N)")) {
      // Declining is a normal end with status 0, although it leaves through the same exception as
      // a failure.
      throw RunAborted(0, "Nothing was changed.", RunAborted::Channel::plain);
    }
  }
  steps.carry_out();
  if (driver.failure() || driver.interrupted()) report_stop(job, driver);

  const UploadCounts& counts = driver.counts();
  const std::string rule(71, '~');
  console.line(rule);
  console.print_success(fmt::format("{} Products were applied, {} were applied already.",
                                    counts.applied, counts.already_applied));
  if (counts.conflicts > 0) {
    console.print_error(
        fmt::format("{} Products were changed since the plan and were left alone (see above).",
                    counts.conflicts));
  }
  if (counts.failed > 0) {
    console.print_error(
        fmt::format("{} Products failed: the service refused them (see above).", counts.failed));
  }
  console.line(rule);
  // Null when there is no journal to point to; the hint about --undo is then left out.
  if (const records::JournalWriter* written = driver.journal_written()) {
    console.line(
        fmt::format("Every change is recorded in {}; to put it back, run morv-upload --undo {}",
                    written->path(), written->path()));
  }
  log.close();
  return counts;
}

}  // namespace morv::upload
